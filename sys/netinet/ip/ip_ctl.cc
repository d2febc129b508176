// The error each protocol control command means to the sockets it reaches.
#include "netinet/ip/ip_ctl.h"

#include "kern/errno.h"

namespace rk {

const uint8_t inetctlerrmap[PRC_NCMDS] = {
    0, 0, 0, 0, 0, EMSGSIZE, EHOSTDOWN, EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH, ECONNREFUSED,
    ECONNREFUSED, EMSGSIZE, EHOSTUNREACH, 0, 0, 0, 0, 0, 0, ENOPROTOOPT,
};

}  // namespace rk
