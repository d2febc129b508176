// Stand-in until the routing socket's user requests land: the "route" domain with attach,
// detach, send and the options; every other request is refused.
#include "ipc/mbuf.h"
#include "ipc/socketvar.h"
#include "kern/errno.h"
#include "kern/proc.h"
#include "kern/ucred.h"
#include "net/af.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_msg.h"
#include "netrtsock/rtsock_usrreq.h"

namespace rk {

extern domain routedomain;

namespace {

int attach(socket* so, int proto, proc* p) {
    bool root = so->so_cred != nullptr && suser_xxx(so->so_cred, nullptr, 0) == 0;
    return rts_attach(so, proto, p != nullptr ? static_cast<uint32_t>(p->p_pid) : 0, root);
}

int detach(socket* so) { return rts_detach(so); }

int send(socket* so, int, mbuf* m, sockaddr*, mbuf* control, proc*) {
    if (control != nullptr) m_freem(control);
    return rts_output(m, so);
}

int refuse_so(socket*) { return EOPNOTSUPP; }
int refuse_addr(socket*, sockaddr**) { return EOPNOTSUPP; }
int refuse_bind(socket*, sockaddr*, proc*) { return EOPNOTSUPP; }
int refuse_sense(socket*, stat*) { return 0; }

pr_usrreqs rts_usrreqs = {
    refuse_so, pru_accept_notsupp, attach, refuse_bind, pru_connect_notsupp,
    pru_connect2_notsupp, pru_control_notsupp, detach, refuse_so, pru_listen_notsupp,
    refuse_addr, pru_rcvd_notsupp, pru_rcvoob_notsupp, send, refuse_sense, refuse_so,
    refuse_addr, sosend, soreceive, sopoll,
};

}  // namespace

static protosw routesw[] = {
    {SOCK_SEQPACKET, &routedomain, 0, PR_ATOMIC, nullptr, rts_output, nullptr, rts_ctloutput,
     nullptr, nullptr, nullptr, nullptr, nullptr, &rts_usrreqs},
};

domain routedomain = {AF_ROUTE, "route", rts_init, nullptr, nullptr, routesw,
                      routesw + sizeof routesw / sizeof routesw[0], nullptr, nullptr, 0, 0};

}  // namespace rk
