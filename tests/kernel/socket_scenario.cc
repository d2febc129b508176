// The socket layer in the booted kernel: the domains as start-up registered them, the
// socket zone and header limits, and a routing socket made, used for options and closed.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/domain.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "ktest.h"
#include "vm/vm_zone.h"

namespace rk {

KSCENARIO(socket_domains, STARTUP_DOMAINS) {
    const char* want[] = {"rawif", "internet", "local", "route", "tnp"};
    int n = 0;
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next, n++)
        if (n < 5) KCHECK_STR(dp->dom_name, want[n], "domain list order");
    KCHECK_EQ(n, 5, "five domains");
    KCHECK(socket_zone != nullptr && (socket_zone->zflags & ZONE_INTERRUPT), "interrupt-safe socket zone");
    KCHECK_EQ(socket_zone->zmax, maxsockets, "zone limit is maxsockets");
    KCHECK(maxsockets >= nmbclusters, "maxsockets at least nmbclusters");
    KCHECK_EQ(max_linkhdr, MIN_LINKHDR, "max_linkhdr raised to 16");
    KCHECK_EQ(max_datalen, MHLEN - max_hdr, "max_datalen");

    socket* so = nullptr;
    KCHECK_EQ(socreate(AF_INET, &so, SOCK_SEQPACKET, 0, nullptr), EPROTONOSUPPORT, "an absent internet protocol");
    KCHECK_EQ(socreate(AF_ROUTE, &so, SOCK_RAW, 99, nullptr), EPROTOTYPE, "route socket type");
    int sockets = numopensockets;
    if (!KCHECK_EQ(socreate(AF_ROUTE, &so, SOCK_SEQPACKET, 0, nullptr), 0, "routing socket")) return;
    KCHECK(so->so_pcb != nullptr, "attached");
    KCHECK_EQ(so->so_rcv.sb_hiwat, 32768, "routing socket receive space");
    int v = 7;
    sockopt s = {SOPT_SET, SOL_SOCKET, SO_RTBL_INDEX, &v, sizeof v, nullptr};
    KCHECK_EQ(sosetopt(so, &s), 0, "route-table index");
    KCHECK_EQ(sosetopt(so, &s), EADDRINUSE, "index set once");
    KCHECK_EQ(soclose(so), 0, "close");
    KCHECK_EQ(numopensockets, sockets, "socket freed");
}

}  // namespace rk
