// Socket lifecycle: allocation from the "socket" zone, creation through the protocol's attach,
// binding, listening, connecting, accepting, shutting down, closing with linger and freeing
// once neither a descriptor nor a protocol control block holds the socket. Runs at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/cred/jail.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/sigio.h"
#include "kern/spl.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vm/vm_zone.h"

namespace rk {

int somaxconn = 128;
int maxsockets;
uint64_t so_gencnt;
vm_zone* socket_zone;
int numopensockets;

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, somaxconn, CTLFLAG_RW, &somaxconn, 0);
SYSCTL_INT(_kern_ipc, OID_AUTO, maxsockets, CTLFLAG_RD, &maxsockets, 0);

void init_maxsockets(void*) {
    int tunable = 0;
    (void)getenv_int("kern.ipc.maxsockets", &tunable);
    maxsockets = max(max(tunable, maxfiles), nmbclusters);
}

// Processes hold at most maxfiles sockets; a quarter of the zone at most is kept for them.
int sockets_reserved() { return min(maxfiles, maxsockets / 4); }

bool sozone_short() { return numopensockets >= maxsockets - sockets_reserved(); }

bool (*so_reclaim_orphan)();

// Orphans give way to a process's socket as they do to an incoming connection's.
static void soreclaim_for_process() {
    SplGuard g(splnet);
    if (sozone_short() && so_reclaim_orphan != nullptr) (void)so_reclaim_orphan();
}

socket* soalloc() {
    auto* so = static_cast<socket*>(zalloci(socket_zone));
    if (so == nullptr) return nullptr;
    bzero(so, sizeof *so);
    so->so_gencnt = ++so_gencnt;
    so->so_zone = socket_zone;
    so->so_rtbl_index = SO_RTBL_UNSET;
    so->so_incomp.init();
    so->so_comp.init();
    so->so_rcv.sb_so = so;
    so->so_snd.sb_so = so;
    so->so_snd.sb_flags = SB_SND;
    so->so_sblimit = RLIM_INFINITY;
    numopensockets++;
    return so;
}

int socreate(int dom, socket** aso, int type, int proto, proc* p) {
    protosw* prp = proto != 0 ? pffindproto(dom, proto, type) : pffindtype(dom, type);
    if (prp == nullptr || prp->pr_usrreqs->pru_attach == nullptr) return EPROTONOSUPPORT;
    if (p != nullptr && (p->p_flag & P_INJAIL) && jail_socket_unixiproute_only &&
        dom != AF_LOCAL && dom != AF_INET && dom != AF_ROUTE)
        return EPROTONOSUPPORT;
    if (prp->pr_type != type) return EPROTOTYPE;
    soreclaim_for_process();
    socket* so = soalloc();
    if (so == nullptr) return ENOBUFS;
    so->so_type = static_cast<int16_t>(type);
    so->so_cred = proc_ucred(p);
    if (so->so_cred != nullptr) crhold(so->so_cred);
    so->so_acct = so->so_cred != nullptr ? so->so_cred->cr_uidinfo : nullptr;
    if (p != nullptr && p->p_limit != nullptr) so->so_sblimit = p->p_limit->pl_rlimit[RLIMIT_SBSIZE].rlim_cur;
    so->so_proto = prp;
    if (int error = prp->pr_usrreqs->pru_attach(so, proto, p)) {
        so->so_state |= SS_NOFDREF;
        sofree(so);
        return error;
    }
    *aso = so;
    return 0;
}

int sobind(socket* so, sockaddr* nam, proc* p) {
    SplGuard g(splnet);
    return so->so_proto->pr_usrreqs->pru_bind(so, nam, p);
}

int solisten(socket* so, int backlog, proc* p) {
    so_service_open(so);
    SplGuard g(splnet);
    if (int error = so->so_proto->pr_usrreqs->pru_listen(so, p)) return error;
    if (so->so_comp.empty()) so->so_options |= SO_ACCEPTCONN;
    if (backlog < 0 || backlog > somaxconn) backlog = somaxconn;
    so->so_qlimit = static_cast<int16_t>(backlog);
    return 0;
}

int soconnect(socket* so, sockaddr* nam, proc* p) {
    if (so->so_options & SO_ACCEPTCONN) return EOPNOTSUPP;
    SplGuard g(splnet);
    // A connected datagram socket may move to another peer; a connection may not.
    if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) &&
        ((so->so_proto->pr_flags & PR_CONNREQUIRED) || sodisconnect(so) != 0))
        return EISCONN;
    return so->so_proto->pr_usrreqs->pru_connect(so, nam, p);
}

int soconnect2(socket* so1, socket* so2) {
    SplGuard g(splnet);
    return so1->so_proto->pr_usrreqs->pru_connect2(so1, so2);
}

int sodisconnect(socket* so) {
    SplGuard g(splnet);
    if (!(so->so_state & SS_ISCONNECTED)) return ENOTCONN;
    if (so->so_state & SS_ISDISCONNECTING) return EALREADY;
    return so->so_proto->pr_usrreqs->pru_disconnect(so);
}

int soaccept(socket* so, sockaddr** nam) {
    SplGuard g(splnet);
    if (!(so->so_state & SS_NOFDREF)) panic("soaccept: !NOFDREF");
    so->so_state &= ~SS_NOFDREF;
    return so->so_proto->pr_usrreqs->pru_accept(so, nam);
}

int soshutdown(socket* so, int how) {
    int h = how + 1;  // bit 0: reads, bit 1: writes
    if (h & 1) sorflush(so);
    if (h & 2) return so->so_proto->pr_usrreqs->pru_shutdown(so);
    return 0;
}

int soabort(socket* so) {
    int error = so->so_proto->pr_usrreqs->pru_abort(so);
    if (error != 0) sofree(so);
    return error;
}

// A listener's queued sockets go with it; an abort frees each (or leaves it to sofree).
static void soabort_queues(socket* so) {
    for (socket *sp = so->so_incomp.first(), *next; sp != nullptr; sp = next) {
        next = so->so_incomp.next(sp);
        (void)soabort(sp);
    }
    while (socket* sp = so->so_comp.first()) {
        so->so_comp.remove(sp);
        so->so_qlen--;
        sp->so_state &= ~SS_COMP;
        sp->so_head = nullptr;
        (void)soabort(sp);
    }
}

// Disconnects and, with SO_LINGER, waits for the disconnection up to the linger time.
static int sodrain(socket* so) {
    if (!(so->so_state & SS_ISDISCONNECTING))
        if (int error = sodisconnect(so)) return error;
    if (!(so->so_options & SO_LINGER)) return 0;
    if ((so->so_state & SS_ISDISCONNECTING) && (so->so_state & SS_NBIO)) return 0;
    while (so->so_state & SS_ISCONNECTED)
        if (int error = tsleep(&so->so_timeo, PSOCK | PCATCH, "soclos", so->so_linger * hz))
            return error;
    return 0;
}

int soclose(socket* so) {
    int error = 0;
    SplGuard g(splnet);
    funsetown(so->so_sigio);
    if (so->so_options & SO_ACCEPTCONN) soabort_queues(so);
    if (so->so_pcb != nullptr) {
        if (so->so_state & SS_ISCONNECTED) error = sodrain(so);
        if (so->so_pcb != nullptr) {
            int error2 = so->so_proto->pr_usrreqs->pru_detach(so);
            if (error == 0) error = error2;
        }
    }
    if (so->so_state & SS_NOFDREF) panic("soclose: NOFDREF");
    so->so_state |= SS_NOFDREF;
    sofree(so);
    return error;
}

void sofree(socket* so) {
    if (so->so_pcb != nullptr || !(so->so_state & SS_NOFDREF)) return;
    if (socket* head = so->so_head) {
        if (so->so_state & SS_INCOMP) {
            head->so_incomp.remove(so);
            head->so_incqlen--;
        } else if (so->so_state & SS_COMP) {
            // The pending accept owns the record, but what the dead connection's buffers
            // hold goes back now: a peer may fill them and reset before anyone accepts.
            if (!((so->so_rcv.sb_flags | so->so_snd.sb_flags) & SB_LOCK)) {
                sbrelease(&so->so_snd, so);
                sorflush(so);
            }
            return;
        } else {
            panic("sofree: not queued");
        }
        head->so_qlen--;
        so->so_state &= ~SS_INCOMP;
        so->so_head = nullptr;
    }
    sbrelease(&so->so_snd, so);
    sorflush(so);
    sodealloc(so);
}

void sodealloc(socket* so) {
    so->so_gencnt = ++so_gencnt;
    so_set_orphan(so, false);
    so_unstarve(so);
    so_service_release(so);
    if (so->so_cred != nullptr) {
        uidinfo* ui = so->so_cred->cr_uidinfo;
        if (ui != nullptr) {
            (void)chgsbsize(ui, &so->so_rcv.sb_hiwat, 0, RLIM_INFINITY);
            (void)chgsbsize(ui, &so->so_snd.sb_hiwat, 0, RLIM_INFINITY);
        }
        crfree(so->so_cred);
    }
    if (so_accf* af = so->so_accf) {
        if (af->so_accept_filter != nullptr && af->so_accept_filter->accf_destroy != nullptr)
            af->so_accept_filter->accf_destroy(so);
        if (af->so_accept_filter_str != nullptr) free(af->so_accept_filter_str, M_ACCF);
        free(af, M_ACCF);
    }
    numopensockets--;
    zfreei(so->so_zone, so);
}

void sorflush(socket* so) {
    sockbuf* sb = &so->so_rcv;
    protosw* pr = so->so_proto;
    sb->sb_flags |= SB_NOINTR;
    (void)sblock(sb, 0);  // cannot be interrupted now
    sockbuf asb;
    {
        SplGuard g(splimp);
        socantrcvmore(so);
        sbunlock(sb);
        asb = *sb;
        bzero(sb, sizeof *sb);
        sb->sb_so = so;  // what asb holds is still charged to its user and given back there
        if (asb.sb_flags & SB_KNOTE) {
            sb->sb_sel.sel_note = asb.sb_sel.sel_note;
            sb->sb_flags = SB_KNOTE;
        }
    }
    if ((pr->pr_flags & PR_RIGHTS) && pr->pr_domain->dom_dispose != nullptr)
        pr->pr_domain->dom_dispose(asb.sb_mb);
    sbrelease(&asb, so);
}

void sotoxsocket(const socket* so, xsocket* xso) {
    bzero(xso, sizeof *xso);
    xso->xso_len = sizeof *xso;
    xso->xso_so = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(so));
    xso->so_type = so->so_type;
    xso->so_options = so->so_options;
    xso->so_linger = so->so_linger;
    xso->so_state = so->so_state;
    xso->so_pcb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(so->so_pcb));
    xso->xso_protocol = so->so_proto->pr_protocol;
    xso->xso_family = so->so_proto->pr_domain->dom_family;
    xso->so_qlen = so->so_qlen;
    xso->so_incqlen = so->so_incqlen;
    xso->so_qlimit = so->so_qlimit;
    xso->so_timeo = so->so_timeo;
    xso->so_error = so->so_error;
    xso->so_pgid = so->so_sigio != nullptr ? so->so_sigio->sio_pgid : 0;
    xso->so_oobmark = so->so_oobmark;
    sbtoxsockbuf(&so->so_rcv, &xso->so_rcv);
    sbtoxsockbuf(&so->so_snd, &xso->so_snd);
    xso->so_uid = so->so_cred != nullptr ? so->so_cred->cr_uid : 0;
}

}  // namespace rk
