// select and poll: scan the descriptors through their files' poll operations and, when none
// is ready, sleep on selwait until a selection record wakes the process, a signal comes or
// the time-out passes. The scan-to-sleep race is closed at splhigh: a wake-up in between
// clears P_SELECTING or changes nselcoll, and the loop scans again instead of sleeping.
// Process context.
#include "kern/time/clock.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/sched/kern_synch.h"
#include "kern/time/kern_time.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/event/select.h"
#include "kern/spl.h"
#include "kern/fd/sys_generic.h"
#include "kern/systm.h"
#include "kern/time/time.h"

namespace rk {

namespace {

constexpr int PSELECT = PSOCK;            // sleep priority of select and poll
constexpr int32_t MAX_SLEEP_SEC = 86400;  // a longer remainder sleeps a day at a time
constexpr int SEL_WORDBITS = 32;
constexpr size_t SELECT_STACK_BYTES = 256;
constexpr uint32_t POLL_STACK = 32;

void* uptr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

bool reached(const timeval& now, const timeval& end) {
    return now.tv_sec != end.tv_sec ? now.tv_sec > end.tv_sec : now.tv_usec >= end.tv_usec;
}

// The absolute uptime deadline of a relative time-out; EINVAL for a bad one.
int deadline(timeval* tv) {
    if (itimerfix(tv) != 0) return EINVAL;
    timeval now;
    getmicrouptime(&now);
    timevaladd(tv, &now);
    return 0;
}

using scan_fn = int (*)(proc* p, void* arg, int* nready);

// The scan-and-sleep loop; the count of ready descriptors is left in *nready.
int scan_loop(proc* p, const timeval* atv, scan_fn scan, void* arg, const char* wmesg, int* nready) {
    int error;
    for (;;) {
        int ncoll = nselcoll;
        p->p_flag |= P_SELECTING;
        error = scan(p, arg, nready);
        if (error != 0 || *nready != 0) break;
        int timo = 0;
        if (atv != nullptr) {
            timeval left;
            getmicrouptime(&left);
            if (reached(left, *atv)) break;
            timeval now = left;
            left = *atv;
            timevalsub(&left, &now);
            timo = left.tv_sec > MAX_SLEEP_SEC ? MAX_SLEEP_SEC * hz : tvtohz(&left);
        }
        SplGuard g(splhigh);
        if ((p->p_flag & P_SELECTING) == 0 || nselcoll != ncoll) continue;
        p->p_flag &= ~P_SELECTING;
        error = tsleep(&selwait, PSELECT | PCATCH, wmesg, timo);
        if (error != 0) break;
    }
    p->p_flag &= ~P_SELECTING;
    if (error == ERESTART) error = EINTR;
    if (error == EWOULDBLOCK) error = 0;
    return error;
}

struct select_sets {
    uint32_t* in[3];   // null for a set not given
    uint32_t* out[3];
    int nwords;        // bits past nd are cleared in the input sets
};

// Visits only the set bits, a word at a time: a sparse or empty word costs one test. The
// descriptor lookup and fo_poll's hold and drop are open-coded, without their calls: they
// are most of the per-descriptor cost beside the poll routine itself.
int selscan(proc* p, void* arg, int* nready) {
    auto* s = static_cast<select_sets*>(arg);
    static const int flag[3] = {POLLRDNORM, POLLOUT, POLLRDBAND};
    filedesc* fdp = p->p_fd;
    int n = 0;
    for (int msk = 0; msk < 3; msk++) {
        const uint32_t* in = s->in[msk];
        if (in == nullptr) continue;
        for (int w = 0; w < s->nwords; w++) {
            for (uint32_t bits = in[w]; bits != 0; bits &= bits - 1) {
                int b = __builtin_ctz(bits);
                uint32_t fd = static_cast<uint32_t>(w * SEL_WORDBITS + b);
                file* fp = fd < static_cast<uint32_t>(fdp->fd_nfiles) ? fdp->fd_ofiles[fd] : nullptr;
                if (fp == nullptr) return EBADF;
                fhold(fp);
                int revents = fp->f_ops->fo_poll(fp, flag[msk], fp->f_cred, p);
                // Held across the call for a poll routine that sleeps while the slot is closed.
                if (fp->f_count > 1)
                    fp->f_count--;
                else
                    (void)fdrop(fp, p);
                if (revents != 0) {
                    s->out[msk][w] |= 1u << b;
                    n++;
                }
            }
        }
    }
    *nready = n;
    return 0;
}

struct poll_set {
    pollfd* fds;
    uint32_t nfds;
};

// The lookup, hold and drop open-coded as in selscan.
int pollscan(proc* p, void* arg, int* nready) {
    auto* s = static_cast<poll_set*>(arg);
    filedesc* fdp = p->p_fd;
    int n = 0;
    for (pollfd *f = s->fds, *end = f + s->nfds; f != end; f++) {
        if (f->fd < 0) {
            f->revents = 0;
            continue;
        }
        auto fd = static_cast<uint32_t>(f->fd);
        file* fp = fd < static_cast<uint32_t>(fdp->fd_nfiles) ? fdp->fd_ofiles[fd] : nullptr;
        int revents = POLLNVAL;
        if (fp != nullptr) {
            fhold(fp);
            revents = fp->f_ops->fo_poll(fp, f->events, fp->f_cred, p);
            if (fp->f_count > 1)
                fp->f_count--;
            else
                (void)fdrop(fp, p);
        }
        f->revents = static_cast<int16_t>(revents);
        if (revents != 0) n++;
    }
    *nready = n;
    return 0;
}

// Copies the given input sets of nd descriptors in, the bits past nd cleared, and lays out
// the cleared output sets in bits.
int select_copyin(const select_args* uap, uint32_t* bits, int nd, select_sets* s) {
    const uint32_t user[3] = {uap->in, uap->ou, uap->ex};
    int nwords = s->nwords;
    size_t nbytes = static_cast<size_t>(nwords) * sizeof(uint32_t);
    uint32_t lastmask = nd % SEL_WORDBITS == 0 ? ~0u : (1u << (nd % SEL_WORDBITS)) - 1;
    for (int i = 0; i < 3; i++) {
        s->in[i] = s->out[i] = nullptr;
        if (user[i] == 0) continue;
        s->in[i] = bits + 2 * i * nwords;
        s->out[i] = s->in[i] + nwords;
        if (int error = copyin(uptr(user[i]), s->in[i], nbytes)) return error;
        if (nwords > 0) s->in[i][nwords - 1] &= lastmask;
        bzero(s->out[i], nbytes);
    }
    return 0;
}

}  // namespace

int select(proc* p, select_args* uap) {
    if (uap->nd < 0) return EINVAL;
    select_sets s;
    int nd = min(uap->nd, p->p_fd->fd_nfiles);
    int nwords = s.nwords = (nd + SEL_WORDBITS - 1) / SEL_WORDBITS;
    size_t nbytes = 6 * static_cast<size_t>(nwords) * sizeof(uint32_t);
    alignas(4) uint32_t stkbits[SELECT_STACK_BYTES / sizeof(uint32_t)];
    uint32_t* bits = nbytes > sizeof stkbits ? static_cast<uint32_t*>(malloc(nbytes, M_SELECT, M_WAITOK)) : stkbits;
    int error = select_copyin(uap, bits, nd, &s);
    timeval atv;
    if (error == 0 && uap->tv != 0) {
        error = copyin(uptr(uap->tv), &atv, sizeof atv);
        if (error == 0) error = deadline(&atv);
    }
    int n = 0;
    if (error == 0) error = scan_loop(p, uap->tv != 0 ? &atv : nullptr, selscan, &s, "select", &n);
    const uint32_t user[3] = {uap->in, uap->ou, uap->ex};
    for (int i = 0; i < 3 && error == 0; i++)
        if (s.out[i] != nullptr) error = copyout(s.out[i], uptr(user[i]), static_cast<size_t>(nwords) * 4);
    if (bits != stkbits) free(bits, M_SELECT);
    p->p_retval[0] = n;
    return error;
}

int poll(proc* p, poll_args* uap) {
    poll_set s = {nullptr, min(uap->nfds, static_cast<uint32_t>(p->p_fd->fd_nfiles))};
    pollfd stkfds[POLL_STACK];
    size_t nbytes = s.nfds * sizeof(pollfd);
    s.fds = s.nfds > POLL_STACK ? static_cast<pollfd*>(malloc(nbytes, M_TEMP, M_WAITOK)) : stkfds;
    int error = copyin(uptr(uap->fds), s.fds, nbytes);
    timeval atv;
    if (error == 0 && uap->timeout != INFTIM) {
        atv = {uap->timeout / 1000, (uap->timeout % 1000) * 1000};
        error = deadline(&atv);
    }
    int n = 0;
    if (error == 0) error = scan_loop(p, uap->timeout != INFTIM ? &atv : nullptr, pollscan, &s, "poll", &n);
    if (error == 0) error = copyout(s.fds, uptr(uap->fds), nbytes);
    if (s.fds != stkfds) free(s.fds, M_TEMP);
    p->p_retval[0] = n;
    return error;
}

int compat_poll(proc* p, compat_poll_args* uap) {
    poll_args a = {uap->fds, uap->nfds, uap->timeout};
    return poll(p, &a);
}

}  // namespace rk
