// Sysctl requests: lookup by numeric name, the permission checks, and the kernel and user
// entry points. The global request lock memlock lets one request run at a time.
#include "kern/cred/ucred.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_wire.h"

namespace rk {

sysctl_memlock memlock;

constexpr int PRI_SYSCTL = 17;  // sleep priority of a request waiting for the lock

int sysctl_find_oid(int* name, u_int namelen, sysctl_oid** oidpp, int* nindx, sysctl_req* req) {
    sysctl_oid_list* list = &sysctl__children;
    u_int indx = 0;
    sysctl_oid* oid = list->first;
    while (oid != nullptr && indx < CTL_MAXNAME && indx < namelen) {
        if (oid->oid_number != name[indx]) {
            oid = oid->oid_next;
            continue;
        }
        indx++;
        if ((oid->oid_kind & CTLFLAG_NOLOCK) != 0 && req != nullptr) req->lock = REQ_UNLOCKED;
        bool node = sysctl_is_node(oid);
        if (!node || oid->oid_handler != nullptr || indx == namelen) {
            if (!node && indx != namelen) return ENOTDIR;
            if (nindx != nullptr) *nindx = static_cast<int>(indx);
            *oidpp = oid;
            return 0;
        }
        list = SYSCTL_CHILDREN(oid);
        oid = list->first;
    }
    return ENOENT;
}

// May req write oid? EPERM when the entry, the security level or the writer forbid it.
static int sysctl_may_write(const sysctl_oid* oid, sysctl_req* req) {
    if ((oid->oid_kind & CTLFLAG_WR) == 0) return EPERM;
    if ((oid->oid_kind & CTLFLAG_SECURE) != 0 && securelevel > 0) return EPERM;
    if (req->p != nullptr && (oid->oid_kind & CTLFLAG_ANYBODY) == 0) {
        int flag = (oid->oid_kind & CTLFLAG_PRISON) != 0 ? PRISON_ROOT : 0;
        return suser_xxx(nullptr, req->p, flag);
    }
    return 0;
}

int sysctl_root(SYSCTL_HANDLER_ARGS) {
    auto* name = static_cast<int*>(arg1);
    auto namelen = static_cast<u_int>(arg2);
    sysctl_oid* oid = nullptr;
    int indx = 0;
    int error = sysctl_find_oid(name, namelen, &oid, &indx, req);
    if (error != 0) return error;
    if (sysctl_is_node(oid) && oid->oid_handler == nullptr) return EISDIR;
    if (req->newptr != nullptr) {
        error = sysctl_may_write(oid, req);
        if (error != 0) return error;
    }
    if (oid->oid_handler == nullptr) return EINVAL;
    if (sysctl_is_node(oid))
        return oid->oid_handler(oid, name + indx, static_cast<intptr_t>(namelen) - indx, req);
    return oid->oid_handler(oid, oid->oid_arg1, oid->oid_arg2, req);
}

static void memlock_take() {
    while (memlock.sl_lock != 0) {
        memlock.sl_want = 1;
        (void)tsleep(&memlock, PRI_SYSCTL, "sysctl", 0);
        memlock.sl_locked++;
    }
    memlock.sl_lock = 1;
}

static void memlock_release() {
    memlock.sl_lock = 0;
    if (memlock.sl_want != 0) {
        memlock.sl_want = 0;
        wakeup(&memlock);
    }
}

// Runs req under the lock; a user request whose handler answers EAGAIN is rerun from a fresh
// copy, a bounded number of times so that a handler stuck on EAGAIN cannot hold the caller.
static int sysctl_run(int* name, u_int namelen, sysctl_req* req, int tries) {
    memlock_take();
    sysctl_req run;
    int error;
    do {
        run = *req;
        error = sysctl_root(nullptr, name, static_cast<intptr_t>(namelen), &run);
    } while (error == EAGAIN && --tries > 0);
    if (run.lock == REQ_WIRED) vsunlock(run.oldptr, run.oldlen);
    memlock_release();
    *req = run;
    return error;
}

// The length a request reports: what it produced, no more than the buffer held.
static size_t sysctl_result_len(const sysctl_req* req) {
    if (req->oldptr != nullptr && req->oldidx > req->oldlen) return req->oldlen;
    return req->oldidx;
}

int kernel_sysctl(proc* p, int* name, u_int namelen, void* old, size_t* oldlenp, const void* newp,
                  size_t newlen, size_t* retval) {
    sysctl_req req{};
    req.p = p;
    if (oldlenp != nullptr) req.oldlen = *oldlenp;
    if (old != nullptr) req.oldptr = old;
    if (newlen != 0) {
        req.newlen = newlen;
        req.newptr = newp;
    }
    req.oldfunc = sysctl_old_kernel;
    req.newfunc = sysctl_new_kernel;
    req.lock = REQ_LOCK_ON_OUTPUT;
    int error = sysctl_run(name, namelen, &req, 1);
    if (error != 0 && error != ENOMEM) return error;
    if (retval != nullptr) *retval = sysctl_result_len(&req);
    return error;
}

int userland_sysctl(proc* p, int* name, u_int namelen, void* old, size_t* oldlenp, int inkernel,
                    const void* newp, size_t newlen, size_t* retval) {
    sysctl_req req{};
    req.p = p;
    if (oldlenp != nullptr) {
        if (inkernel != 0) {
            req.oldlen = *oldlenp;
        } else {
            int error = copyin(oldlenp, &req.oldlen, sizeof req.oldlen);
            if (error != 0) return error;
        }
    }
    if (old != nullptr) {
        if (useracc(old, req.oldlen, VM_PROT_WRITE) == 0) return EFAULT;
        req.oldptr = old;
    }
    if (newlen != 0) {
        if (useracc(newp, newlen, VM_PROT_READ) == 0) return EFAULT;
        req.newlen = newlen;
        req.newptr = newp;
    }
    req.oldfunc = sysctl_old_user;
    req.newfunc = sysctl_new_user;
    req.lock = REQ_LOCK_ON_OUTPUT;
    int error = sysctl_run(name, namelen, &req, SYSCTL_EAGAIN_RETRIES);
    if (error != 0 && error != ENOMEM) return error;
    if (retval != nullptr) *retval = sysctl_result_len(&req);
    return error;
}

int __sysctl(proc* p, __sysctl_args* a) {
    if (a->namelen > CTL_MAXNAME || a->namelen < 2) return EINVAL;
    int name[CTL_MAXNAME];
    int error = copyin(a->name, name, a->namelen * sizeof(int));
    if (error != 0) return error;
    size_t j = 0;
    error = userland_sysctl(p, name, a->namelen, a->old, a->oldlenp, 0, a->newp, a->newlen, &j);
    if (error != 0 && error != ENOMEM) return error;
    if (a->oldlenp != nullptr) {
        int e = copyout(&j, a->oldlenp, sizeof j);
        if (e != 0) return e;
    }
    return error;
}

}  // namespace rk
