// The routing daemon's share of kernel memory. While a process is inside a daemon's request
// (a route, next-hop or table add or change through the routing socket), the no-wait requests
// it makes at process level stop a second reserve of kmem_map short of the first, kept for the
// packet path (neighbour entries, incoming connections, held packets), so a full table is
// refused before the router stops answering. Interrupts meanwhile, and other processes, are
// the packet path's. The mark is the process's own: a request that sleeps keeps it, and two
// daemons' requests that overlap neither take nor give back each other's.
#pragma once

#include "kern/proc/proc.h"
#include "kern/wait_context.h"

namespace rk {

class KmemDaemonShare {
public:
    KmemDaemonShare() : p_(curproc), had_(p_ != nullptr && (p_->p_flag & P_KMEMDAEMON) != 0) {
        if (p_ != nullptr) p_->p_flag |= P_KMEMDAEMON;
    }
    ~KmemDaemonShare() {
        if (p_ != nullptr && !had_) p_->p_flag &= ~P_KMEMDAEMON;
    }
    KmemDaemonShare(const KmemDaemonShare&) = delete;
    KmemDaemonShare& operator=(const KmemDaemonShare&) = delete;

    // To a request made now: by a process inside a daemon's request, not from an interrupt.
    static bool applies() {
        return curproc != nullptr && (curproc->p_flag & P_KMEMDAEMON) != 0 && context_may_wait();
    }

private:
    proc* p_;   // the process whose request this is: the destructor may run after a sleep
    bool had_;  // an enclosing request's mark stays
};

}  // namespace rk
