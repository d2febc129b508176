// Host fixture for credentials, limits and identity calls: processes with given ids, a
// shared limit record, and leak counters of the records these calls allocate.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "kern/cred/jail.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk::credt {

struct Ids {
    int32_t r, e, s;
    bool operator==(const Ids&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Ids& ids) {
    return os << "{" << ids.r << "," << ids.e << "," << ids.s << "}";
}

// A process with its identity, statistics, limits and session; everything it holds is
// released by the destructor.
struct TestProc {
    proc p{};
    proc_stats stats{};
    session sess{};
    pgrp grp{};

    TestProc(Ids uids, Ids gids, proc_limits* shared_limits = nullptr) {
        p.p_cred = static_cast<proc_cred*>(malloc(sizeof(proc_cred), M_SUBPROC, M_WAITOK | M_ZERO));
        proc_cred* pc = p.p_cred;
        pc->p_refcnt = 1;
        pc->p_ruid = uids.r;
        pc->p_svuid = uids.s;
        pc->p_rgid = gids.r;
        pc->p_svgid = gids.s;
        pc->p_uidinfo = uifind(uids.r);
        EXPECT_EQ(chgproccnt(pc->p_uidinfo, 1, 0), 1);
        pc->pc_ucred = crget();
        pc->pc_ucred->cr_uid = uids.e;
        pc->pc_ucred->cr_uidinfo = uifind(uids.e);
        pc->pc_ucred->cr_ngroups = 1;
        pc->pc_ucred->cr_groups[0] = gids.e;
        if (shared_limits != nullptr) {
            p.p_limit = shared_limits;
            shared_limits->p_refcnt++;
        } else {
            p.p_limit = fresh_limits();
        }
        p.p_stats = &stats;
        grp.pg_session = &sess;
        p.p_pgrp = &grp;
        p.p_pid = next_pid++;
        strlcpy(p.p_comm, "tproc", sizeof p.p_comm);
    }
    TestProc(const TestProc&) = delete;
    TestProc& operator=(const TestProc&) = delete;

    ~TestProc() {
        proc_cred* pc = p.p_cred;
        (void)chgproccnt(pc->p_uidinfo, -1, 0);
        uifree(pc->p_uidinfo);
        crfree(pc->pc_ucred);
        free(pc, M_SUBPROC);
        limfree(p.p_limit);
        if (p.p_prison != nullptr) prison_free(p.p_prison);
    }

    static proc_limits* fresh_limits() {
        auto* lim = static_cast<proc_limits*>(malloc(sizeof(proc_limits), M_SUBPROC, M_WAITOK | M_ZERO));
        for (rlimit& r : lim->pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
        lim->p_cpulimit = RLIM_INFINITY;
        lim->p_refcnt = 1;
        return lim;
    }

    Ids uids() const { return {p.p_cred->p_ruid, p.p_cred->pc_ucred->cr_uid, p.p_cred->p_svuid}; }
    Ids gids() const { return {p.p_cred->p_rgid, p.p_cred->pc_ucred->cr_groups[0], p.p_cred->p_svgid}; }
    cred* cr() const { return p.p_cred->pc_ucred; }

    static inline pid_t next_pid = 100;
};

// A prison for tests, with one reference held by the fixture.
inline prison* test_prison(const char* host, uint32_t ip) {
    auto* pr = static_cast<prison*>(malloc(sizeof(prison), M_PRISON, M_WAITOK | M_ZERO));
    pr->pr_ref = 1;
    strlcpy(pr->pr_host, host, sizeof pr->pr_host);
    pr->pr_ip = ip;
    return pr;
}

inline void put_in(TestProc& t, prison* pr) {
    prison_hold(pr);
    t.p.p_prison = pr;
    t.p.p_flag |= P_INJAIL;
}

// Leak counters of every record type the code under test allocates.
class CredFixture : public ::testing::Test {
protected:
    void SetUp() override {
        uihashinit();
        for (size_t i = 0; i < std::size(types_); i++) inuse_[i] = types_[i]->ks_inuse;
        host::console_take();
    }
    void TearDown() override {
        host::copy_hook = nullptr;
        for (size_t i = 0; i < std::size(types_); i++)
            EXPECT_EQ(types_[i]->ks_inuse, inuse_[i]) << types_[i]->ks_shortdesc << " leaked";
    }

    malloc_type* types_[4] = {M_CRED, M_UIDINFO, M_PRISON, M_SUBPROC};
    uint32_t inuse_[4] = {};
};

// A copy hook that fails every copy touching [bad, bad + len).
inline const void* bad_user_addr;
inline int fail_bad_addr(const void* from, void* to, size_t, bool out) {
    return (out ? to : from) == bad_user_addr ? EFAULT : 0;
}

}  // namespace rk::credt
