// Connection queues of listening sockets, the state changes protocols report, out-of-band
// notice and poll readiness. Called from protocol input at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/sched/kern_synch.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sig/sigio.h"
#include "kern/spl.h"
#include "kern/cred/ucred.h"

namespace rk {

socket* sonewconn(socket* head, int connstatus) { return sonewconn3(head, connstatus, nullptr); }

// Copies what a new connection inherits from its listener; the class stays 0.
static void soinherit(socket* so, socket* head, proc* p) {
    so->so_head = head;
    so->so_type = head->so_type;
    so->so_options = static_cast<int16_t>(head->so_options & ~SO_ACCEPTCONN);
    so->so_linger = head->so_linger;
    so->so_state = static_cast<int16_t>(head->so_state | SS_NOFDREF);
    so->so_proto = head->so_proto;
    so->so_timeo = head->so_timeo;
    so->so_cred = p != nullptr ? proc_ucred(p) : head->so_cred;
    if (so->so_cred != nullptr) crhold(so->so_cred);
    so_charge_like(so, head, p);
    so->so_rtbl_index = head->so_rtbl_index;
}

socket* sonewconn3(socket* head, int connstatus, proc* p) {
    if (head->so_qlen > 3 * head->so_qlimit / 2) return nullptr;
    if (p == nullptr && sozone_short()) return nullptr;
    socket* so = soalloc();
    if (so == nullptr) return nullptr;
    soinherit(so, head, p);
    if (soreserve(so, head->so_snd.sb_hiwat, head->so_rcv.sb_hiwat) != 0 ||
        so->so_proto->pr_usrreqs->pru_attach(so, 0, nullptr) != 0) {
        sodealloc(so);
        return nullptr;
    }
    if (connstatus != 0) {
        head->so_comp.insert_tail(so);
        so->so_state |= SS_COMP;
    } else {
        head->so_incomp.insert_tail(so);
        so->so_state |= SS_INCOMP;
        head->so_incqlen++;
    }
    head->so_qlen++;
    if (connstatus != 0) {
        sorwakeup(head);
        wakeup(&head->so_timeo);
        so->so_state = static_cast<int16_t>(so->so_state | connstatus);
    }
    return so;
}

// Under a flood of half-open connections, picks one to drop: the oldest while calls come
// no faster than the queue is long, else one at random.
socket* sodropablereq(socket* head) {
    static int cur_cnt, old_cnt;
    static int prev_t;
    static unsigned rnd;
    int now = ticks / hz;
    if (int elapsed = now - prev_t) {
        old_cnt = cur_cnt / elapsed;
        prev_t = now;
        cur_cnt = 0;
    }
    socket* so = head->so_incomp.first();
    if (so == nullptr) return nullptr;
    int qlen = head->so_incqlen;
    if (++cur_cnt <= qlen && old_cnt <= qlen) return so;
    rnd = (314159 * rnd + 66329) & 0xffff;
    for (int j = ((qlen + 1) * static_cast<int>(rnd)) >> 16; j > 0 && head->so_incomp.next(so); j--)
        so = head->so_incomp.next(so);
    return so;
}

static void sowakeall(socket* so) {
    wakeup(&so->so_timeo);
    sorwakeup(so);
    sowwakeup(so);
}

void soisconnecting(socket* so) {
    so->so_state &= ~(SS_ISCONNECTED | SS_ISDISCONNECTING);
    so->so_state |= SS_ISCONNECTING;
}

// A filter deleted meanwhile has no callback left: the socket is then simply ready.
static bool soaccf_hold(socket* so, socket* head) {
    if (!(so->so_options & SO_ACCEPTFILTER)) return false;
    so_accf* af = head->so_accf;
    if (af == nullptr || af->so_accept_filter == nullptr ||
        af->so_accept_filter->accf_callback == nullptr)
        return false;
    so->so_upcall = af->so_accept_filter->accf_callback;
    so->so_upcallarg = af->so_accept_filter_arg;
    so->so_rcv.sb_flags |= SB_UPCALL;
    so->so_options &= ~SO_ACCEPTFILTER;
    so->so_upcall(so, so->so_upcallarg, M_WAIT);
    return true;
}

void soisconnected(socket* so) {
    so->so_state &= ~(SS_ISCONNECTING | SS_ISDISCONNECTING | SS_ISCONFIRMING);
    so->so_state |= SS_ISCONNECTED;
    socket* head = so->so_head;
    if (head == nullptr || !(so->so_state & SS_INCOMP)) {
        sowakeall(so);
        return;
    }
    if (soaccf_hold(so, head)) return;
    so->so_options &= ~SO_ACCEPTFILTER;
    head->so_incomp.remove(so);
    head->so_incqlen--;
    so->so_state = static_cast<int16_t>((so->so_state & ~SS_INCOMP) | SS_COMP);
    head->so_comp.insert_tail(so);
    sorwakeup(head);
    wakeup_one(&head->so_timeo);
}

void soisdisconnecting(socket* so) {
    so->so_state &= ~SS_ISCONNECTING;
    so->so_state |= SS_ISDISCONNECTING | SS_CANTRCVMORE | SS_CANTSENDMORE;
    sowakeall(so);
}

void soisdisconnected(socket* so) {
    so->so_state &= ~(SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING);
    so->so_state |= SS_CANTRCVMORE | SS_CANTSENDMORE | SS_ISDISCONNECTED;
    sowakeall(so);
}

void socantsendmore(socket* so) {
    so->so_state |= SS_CANTSENDMORE;
    sowwakeup(so);
}

void socantrcvmore(socket* so) {
    so->so_state |= SS_CANTRCVMORE;
    sorwakeup(so);
}

void sohasoutofband(socket* so) {
    if (so->so_sigio != nullptr) pgsigio(so->so_sigio, SIGURG, 0);
    selwakeup(&so->so_rcv.sb_sel);
}

static bool soreadable(const socket* so) {
    return so->so_rcv.sb_cc >= static_cast<uint32_t>(so->so_rcv.sb_lowat) ||
           (so->so_state & SS_CANTRCVMORE) || !so->so_comp.empty() || so->so_error != 0;
}

static bool sowriteable(const socket* so) {
    return (sbspace(&so->so_snd) >= so->so_snd.sb_lowat &&
            ((so->so_state & SS_ISCONNECTED) || !(so->so_proto->pr_flags & PR_CONNREQUIRED))) ||
           (so->so_state & SS_CANTSENDMORE) || so->so_error != 0;
}

int sopoll(socket* so, int events, cred*, proc* p) {
    int revents = 0;
    SplGuard g(splnet);
    if ((events & (POLLIN | POLLRDNORM)) && soreadable(so)) revents |= events & (POLLIN | POLLRDNORM);
    if ((events & POLLOUT) && sowriteable(so)) revents |= POLLOUT;
    if ((events & (POLLPRI | POLLRDBAND)) && (so->so_oobmark != 0 || (so->so_state & SS_RCVATMARK)))
        revents |= events & (POLLPRI | POLLRDBAND);
    if (revents != 0) return revents;
    if (events & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)) {
        selrecord(p, &so->so_rcv.sb_sel);
        so->so_rcv.sb_flags |= SB_SEL;
    }
    if (events & POLLOUT) {
        selrecord(p, &so->so_snd.sb_sel);
        so->so_snd.sb_flags |= SB_SEL;
        so_starve(so);
    }
    return 0;
}

}  // namespace rk
