// Stand-in until the interface ioctls land: the configuration list only; every other
// interface request finds no interface.
#include "kern/errno.h"
#include "net/if/if.h"

namespace rk {

int ifioctl(socket*, u_long cmd, caddr_t data, proc*) {
    if (cmd == SIOCGIFCONF || cmd == OSIOCGIFCONF) return ifconf(cmd, data);
    return ENXIO;
}

}  // namespace rk
