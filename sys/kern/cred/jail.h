// Jails: a prison confines the processes that refer to it to its own host name and IPv4
// address, to superuser rights marked as allowed in a jail, and to its own processes.
// Process context only.
#pragma once

#include "kern/syscall/sysargs.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct sockaddr;

constexpr size_t MAXHOSTNAMELEN = 256;

struct prison {
    int32_t pr_ref;                 // processes, zombies included
    char pr_host[MAXHOSTNAMELEN];   // the jail's own host name
    uint32_t pr_ip;                 // host byte order
    void* pr_linux;                 // emulation data; nothing sets it, freed when set
};
static_assert(sizeof(prison) == 268);

// The jail system call's record.
struct jail_record {
    uint32_t version;               // JAIL_VERSION only
    const char* path;               // user pointers
    const char* hostname;
    uint32_t ip_number;             // host byte order
};
static_assert(sizeof(jail_record) == 16);
constexpr uint32_t JAIL_VERSION = 0;

extern int jail_set_hostname_allowed;     // jail.set_hostname_allowed
extern int jail_socket_unixiproute_only;  // jail.socket_unixiproute_only
extern int jail_sysvipc_allowed;          // jail.sysvipc_allowed

inline bool jailed(const proc* p);
void prison_hold(prison* pr);
void prison_free(prison* pr);  // frees with the last reference

// Address rules for jailed sockets (addresses in network byte order unless host_order).
[[nodiscard]] int prison_ip(proc* p, int host_order, uint32_t* ip);
void prison_remote_ip(proc* p, int host_order, uint32_t* ip);
[[nodiscard]] int prison_if(proc* p, const sockaddr* sa);

}  // namespace rk

#include "kern/proc/proc.h"

namespace rk {
inline bool jailed(const proc* p) { return p->p_prison != nullptr; }
}  // namespace rk
