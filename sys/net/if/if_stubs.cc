// Features this system does not have, answered as absent.
#include "net/if/if_stubs.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"

namespace rk {

void lsi_input(mbuf* m) { m_freem(m); }
int lsi_capable_interface(const ifl*) { return 0; }

int sysctl_ifdata(SYSCTL_HANDLER_ARGS) {
    (void)oidp;
    (void)arg1;
    (void)req;
    return arg2 == 2 ? 0 : EINVAL;
}

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, generic, CTLFLAG_RW, nullptr);
SYSCTL_NODE(_net_link_generic, OID_AUTO, ifdata, CTLFLAG_RD, sysctl_ifdata);

}  // namespace rk
