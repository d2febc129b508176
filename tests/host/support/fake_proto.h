// Host test support for the socket layer: a fake protocol family (family 40, "fake") with a
// stream, a datagram and a rights-passing sequenced-packet entry driven through the real
// domain registration, users with credentials and socket-buffer limits, kernel-space uios and
// the counters a leak check compares.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ipc/mbuf/mbuf.h"
#include "kern/time/callout.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"
#include "kern/fd/uio.h"
#include "mbuf_host.h"
#include "proc_world.h"

namespace rk::host {

constexpr int AF_FAKE = 40;
constexpr int16_t FAKE_RIGHTS_PROTO = 7;

struct Fake {
    static inline int attach_error = 0;
    static inline u_long sndspace = 4096, rcvspace = 4096;
    static inline std::vector<std::pair<int, mbuf*>> sent;  // datagram sends: flags, packet
    static inline int rcvd_calls = 0;
    static inline int externalized = 0;
    static inline int disposed = 0;

    static int attach(socket* so, int, proc*) {
        if (attach_error != 0) return attach_error;
        if (int error = soreserve(so, sndspace, rcvspace)) return error;
        so->so_pcb = malloc(16, M_PCB, M_WAITOK | M_ZERO);
        return 0;
    }
    static int detach(socket* so) {
        free(so->so_pcb, M_PCB);
        so->so_pcb = nullptr;
        return 0;
    }
    static int abort(socket* so) {
        if (so->so_pcb == nullptr) return EINVAL;  // closed already: soabort frees it
        soisdisconnected(so);
        (void)detach(so);
        sofree(so);
        return 0;
    }
    static int ok_addr(socket*, sockaddr*, proc*) { return 0; }
    static int connect(socket* so, sockaddr*, proc*) {
        soisconnected(so);
        return 0;
    }
    static int disconnect(socket* so) {
        soisdisconnected(so);
        return 0;
    }
    static int accept(socket*, sockaddr**) { return 0; }
    static int listen(socket*, proc*) { return 0; }
    static int noaddr(socket*, sockaddr**) { return EOPNOTSUPP; }
    static int rcvd(socket*, int) {
        rcvd_calls++;
        return 0;
    }
    static int rcvoob(socket*, mbuf* m, int) {
        m->m_len = 1;
        *mtod<char*>(m) = '!';
        return 0;
    }
    // A stream keeps what it sends in its send buffer, as an unacknowledged window would.
    static int send(socket* so, int flags, mbuf* m, sockaddr*, mbuf* control, proc*) {
        if (control != nullptr) m_freem(control);
        if (so->so_type == SOCK_STREAM) sbappend(&so->so_snd, m);
        else sent.push_back({flags, m});
        return 0;
    }
    static int sense(socket*, stat*) { return 0; }
    static int shutdown(socket* so) {
        socantsendmore(so);
        return 0;
    }
    static int externalize(mbuf*) {
        externalized++;
        return 0;
    }
    static void dispose(mbuf*) { disposed++; }
    // Back to the defaults, freeing what was sent.
    static void reset() {
        for (auto& s : sent) m_freem(s.second);
        sent.clear();
        attach_error = 0;
        sndspace = rcvspace = 4096;
        rcvd_calls = 0;
        externalized = 0;
        disposed = 0;
    }

    static inline pr_usrreqs usrreqs = {
        abort, accept, attach, ok_addr, connect, pru_connect2_notsupp, pru_control_notsupp,
        detach, disconnect, listen, noaddr, rcvd, rcvoob, send, sense, shutdown, noaddr,
        sosend, soreceive, sopoll,
    };
    static inline domain dom{};
    static inline protosw sw[3] = {};

    // Registers the family and the socket zone once per program.
    static void setup_once() {
        static bool done;
        if (done) return;
        done = true;
        mbuf_setup_once();
        callouts_once();
        init_maxsockets(nullptr);
        domaininit(nullptr);
        sw[0] = {SOCK_STREAM, &dom, 0, PR_CONNREQUIRED | PR_WANTRCVD, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &usrreqs};
        sw[1] = {SOCK_DGRAM, &dom, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr, nullptr, &usrreqs};
        sw[2] = {SOCK_SEQPACKET, &dom, FAKE_RIGHTS_PROTO, PR_ATOMIC | PR_RIGHTS, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &usrreqs};
        dom = {AF_FAKE, "fake", nullptr, externalize, dispose, sw, sw + 3, nullptr, nullptr, 0, 0};
        net_add_domain(&dom);
    }
};

// Registers a real family beside the fake one, once per program; `before` runs first (the
// family's own start-up needs).
inline void add_domain_once(domain* d, void (*before)() = nullptr) {
    static std::vector<domain*> added;
    if (std::find(added.begin(), added.end(), d) != added.end()) return;
    added.push_back(d);
    if (before != nullptr) before();
    net_add_domain(d);
}

// A process of a user, with a socket-buffer limit.
struct User {
    cred* cr;
    proc_cred pc{};
    proc_limits lim{};
    proc p{};
    explicit User(int32_t uid, int64_t sblimit = RLIM_INFINITY) {
        cr = crget();
        cr->cr_uid = uid;
        cr->cr_ngroups = 1;
        cr->cr_uidinfo = uifind(uid);
        pc.pc_ucred = cr;
        for (rlimit& l : lim.pl_rlimit) l = {RLIM_INFINITY, RLIM_INFINITY};
        lim.pl_rlimit[RLIMIT_SBSIZE].rlim_cur = sblimit;
        p.p_cred = &pc;
        p.p_limit = &lim;
        p.p_pid = 1000 + uid;
    }
    ~User() { crfree(cr); }
    User(const User&) = delete;
    User& operator=(const User&) = delete;
    int64_t charged() const { return cr->cr_uidinfo->ui_sbsize; }
};

// A kernel-space request over one buffer.
struct KUio {
    iovec iov;
    uio u;
    KUio(void* buf, size_t n, uio_rw rw) : iov{buf, n}, u{&iov, 1, 0, static_cast<int>(n), UIO_SYSSPACE, rw, nullptr} {}
};

// Uid records in use; the uid hash itself is made first, once, so it is not counted as one.
inline int32_t uid_records() {
    uihashinit();
    return M_UIDINFO->ks_inuse;
}

// What the socket layer holds that a test must give back.
struct SocketCounts {
    int sockets = numopensockets;
    int mbufs = mbufs_in_use();
    int32_t pcbs = M_PCB->ks_inuse;
    int32_t names = M_SONAME->ks_inuse;
    int32_t creds = M_CRED->ks_inuse;
    int32_t uids = uid_records();
    void expect_same() const {
        EXPECT_EQ(numopensockets, sockets);
        EXPECT_EQ(mbufs_in_use(), mbufs);
        EXPECT_EQ(M_PCB->ks_inuse, pcbs);
        EXPECT_EQ(M_SONAME->ks_inuse, names);
        EXPECT_EQ(M_CRED->ks_inuse, creds);
        EXPECT_EQ(M_UIDINFO->ks_inuse, uids);
    }
};

// Fixture of the socket tests: the family registered, everything given back at the end.
class SocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Fake::setup_once(); }
    void SetUp() override { counts_ = SocketCounts{}; }
    void TearDown() override {
        Fake::reset();
        counts_.expect_same();
    }
    SocketCounts counts_;
};

// Protocol input: bytes appended to a stream's receive buffer.
inline void deliver(socket* so, const std::string& bytes, int16_t type = MT_DATA) {
    mbuf* m = m_get(M_DONTWAIT, type);
    m->m_len = static_cast<int32_t>(bytes.size());
    memcpy(mtod<char*>(m), bytes.data(), bytes.size());
    sbappend(&so->so_rcv, m);
    sorwakeup(so);
}

// Protocol input: a datagram from a 16-byte address of the fake family.
inline void deliver_dgram(socket* so, const std::string& bytes, mbuf* control = nullptr) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(bytes.size());
    memcpy(mtod<char*>(m), bytes.data(), bytes.size());
    sockaddr sa = {sizeof(sockaddr), AF_FAKE, {'p', 'e', 'e', 'r'}};
    ASSERT_EQ(sbappendaddr(&so->so_rcv, &sa, m, control), 1);
}

}  // namespace rk::host
