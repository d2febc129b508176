// Jails: the jail system call, prison references and the address rules of jailed sockets.
// Process context only.
#include "kern/af.h"
#include "kern/cred/jail.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"
#include "vfs/syscalls/vfs_chroot.h"

namespace rk {

int jail_sysvipc_allowed = 0;  // consulted by nothing: System V IPC is absent

SYSCTL_DECL(_jail);
SYSCTL_INT(_jail, OID_AUTO, sysvipc_allowed, CTLFLAG_RW, &jail_sysvipc_allowed, 0);

constexpr uint32_t INADDR_ANY = 0;
constexpr uint32_t INADDR_LOOPBACK = 0x7f000001;

// Prisons are entered only by the unjailed superuser, so jails never nest.
int jail(proc* p, jail_args* uap) {
    if (int error = suser(p)) return error;
    jail_record j;
    if (int error = copyin(uap->jail, &j, sizeof j)) return error;
    if (j.version != JAIL_VERSION) return EINVAL;
    auto* pr = static_cast<prison*>(malloc(sizeof(prison), M_PRISON, M_WAITOK | M_ZERO));
    size_t done = 0;
    int error = copyinstr(j.hostname, pr->pr_host, sizeof pr->pr_host, &done);
    if (error == 0) {
        pr->pr_ip = j.ip_number;
        chroot_args ca = {j.path};
        error = chroot(p, &ca);
    }
    if (error != 0) {
        free(pr, M_PRISON);
        return error;
    }
    pr->pr_ref = 1;
    p->p_prison = pr;
    p->p_flag |= P_INJAIL;
    return 0;
}

void prison_hold(prison* pr) { pr->pr_ref++; }

void prison_free(prison* pr) {
    RK_ASSERT(pr->pr_ref > 0, "prison_free: free prison %p", static_cast<void*>(pr));
    if (--pr->pr_ref != 0) return;
    if (pr->pr_linux != nullptr) free(pr->pr_linux, M_PRISON);
    free(pr, M_PRISON);
}

static uint32_t to_host(int host_order, uint32_t ip) { return host_order ? ip : __builtin_bswap32(ip); }

int prison_ip(proc* p, int host_order, uint32_t* ip) {
    if (!jailed(p)) return 0;
    uint32_t addr = to_host(host_order, *ip);
    uint32_t own = p->p_prison->pr_ip;
    if (addr == INADDR_ANY) {
        *ip = to_host(host_order, own);
        return 0;
    }
    return addr == own ? 0 : 1;
}

void prison_remote_ip(proc* p, int host_order, uint32_t* ip) {
    if (!jailed(p)) return;
    if (to_host(host_order, *ip) == INADDR_LOOPBACK) *ip = to_host(host_order, p->p_prison->pr_ip);
}

// The fixed head of an IPv4 socket address (length, family, port, address in network order).
struct sockaddr_in_head {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr;
};
static_assert(sizeof(sockaddr_in_head) == 8);

int prison_if(proc* p, const sockaddr* sa) {
    if (!jailed(p)) return 0;
    auto* sin = reinterpret_cast<const sockaddr_in_head*>(sa);
    if (sin->sin_family != AF_INET) return jail_socket_unixiproute_only ? 1 : 0;
    return __builtin_bswap32(sin->sin_addr) != p->p_prison->pr_ip ? 1 : 0;
}

}  // namespace rk
