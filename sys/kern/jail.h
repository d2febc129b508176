// Jails: a prison record confines the processes that refer to it.
#pragma once

#include "kern/types.h"

namespace rk {

struct prison {
    int32_t pr_ref;
    char pr_host[256];  // the jail's own host name
    uint32_t pr_ip;     // host byte order
    void* pr_linux;     // emulation data; nothing sets it
};
static_assert(sizeof(void*) != 4 || sizeof(prison) == 268);

extern int jail_set_hostname_allowed;  // a jailed superuser may rename its prison
extern int jail_socket_unixiproute_only;  // a jailed process makes local, internet and route sockets only

}  // namespace rk
