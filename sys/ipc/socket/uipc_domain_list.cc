// Start-up of the socket layer: the socket limit, the zone and timers, then the system's
// protocol domains in registration order. The five domain records share stage and order, so
// their definition order here is the registration order: the list `domains` then reads
// rawif, inet, local, route, tnp, the order drains, timers and control notifications visit.
#include "ipc/socket/domain.h"
#include "ipc/socket/socketvar.h"
#include "kern/kernel.h"

namespace rk {

extern domain tnpdomain, routedomain, localdomain, inetdomain, rawifdomain;

SYSINIT(maxsockets, STARTUP_DOMAINS, STARTUP_ORDER_FIRST, init_maxsockets, nullptr);
SYSINIT(domains, STARTUP_DOMAINS, STARTUP_ORDER_SECOND, domaininit, nullptr);
SYSINIT(domain_tnp, STARTUP_DOMAINS, STARTUP_ORDER_THIRD, net_add_domain, &tnpdomain);
SYSINIT(domain_route, STARTUP_DOMAINS, STARTUP_ORDER_THIRD, net_add_domain, &routedomain);
SYSINIT(domain_local, STARTUP_DOMAINS, STARTUP_ORDER_THIRD, net_add_domain, &localdomain);
SYSINIT(domain_inet, STARTUP_DOMAINS, STARTUP_ORDER_THIRD, net_add_domain, &inetdomain);
SYSINIT(domain_rawif, STARTUP_DOMAINS, STARTUP_ORDER_THIRD, net_add_domain, &rawifdomain);

}  // namespace rk
