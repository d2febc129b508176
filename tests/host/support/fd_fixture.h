// Host fixture for the descriptor calls: a running process with a credential, no limits and
// its own descriptor table, and leak counters of the malloc types a test names. The
// destructor releases the process and checks the counters.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "kern/fd/file.h"  // before filedesc.h: the lock record before the flock call
#include "kern/fd/filedesc.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/cred/ucred.h"

namespace rk::fdt {

struct FdProc {
    proc& p;
    proc_limits limits{};
    proc_cred pcred{};
    std::vector<malloc_type*> types;
    std::vector<uint32_t> inuse;

    FdProc(proc& proc_, pid_t pid, std::initializer_list<malloc_type*> counted) : p(proc_), types(counted) {
        for (malloc_type* t : types) {
            free(malloc(16, t, M_WAITOK), t);  // the type's first use registers it
            inuse.push_back(t->ks_inuse);
        }
        for (rlimit& r : limits.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
        limits.p_cpulimit = RLIM_INFINITY;
        pcred.pc_ucred = crget();
        p.p_pid = pid;
        p.p_stat = PSTATE_RUN;
        p.p_flag |= P_RESIDENT;
        p.p_cred = &pcred;
        p.p_limit = &limits;
        p.p_leader = &p;
        p.p_fd = fdinit(&p);
        curproc = &p;
    }
    ~FdProc() {
        fdfree(&p);
        curproc = nullptr;
        crfree(pcred.pc_ucred);
        for (size_t i = 0; i < types.size(); i++)
            EXPECT_EQ(types[i]->ks_inuse, inuse[i]) << types[i]->ks_shortdesc << " leaked";
    }
    FdProc(const FdProc&) = delete;
    FdProc& operator=(const FdProc&) = delete;
};

// A new file of that type, operations and flags on p's lowest free descriptor.
inline int open_file(proc* p, const fileops* ops, int16_t type, uint16_t flags) {
    file* fp;
    int fd;
    EXPECT_EQ(falloc(p, &fp, &fd), 0);
    fp->f_ops = ops;
    fp->f_type = type;
    fp->f_flag = flags;
    return fd;
}

inline uint32_t uaddr(const void* a) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)); }

}  // namespace rk::fdt
