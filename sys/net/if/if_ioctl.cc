// The interface ioctls of sockets: the configuration list, the flags of a named unit, and
// the rest handed to the socket's protocol with the unit found.
#include "ipc/socket/domain.h"
#include "ipc/socket/socketvar.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/sys_generic.h"
#include "kern/systm.h"
#include "net/if/if.h"

namespace rk {

namespace {

constexpr size_t IFREQ_FLAGS_OFF = IFREQ_NAMSIZ;
constexpr uint16_t IFDS_DOWN = IFDS_LINKDOWN | IFDS_ADMINDOWN;
constexpr uint16_t IFLF_DOWN = IFLF_DOWN1 | IFLF_DOWN2;

uint16_t unit_flags(const ifd* d, const ifl* l) {
    uint16_t f = 0;
    if (!(d->ifd_state & IFDS_DOWN) && (l == nullptr || !(l->ifl_flags & IFLF_DOWN))) f |= IFF_UP;
    if (d->ifd_flags & IFDF_RUNNING) f |= IFF_RUNNING;
    if (!(d->ifd_state & IFDS_NOMCAST)) f |= IFF_MULTICAST;
    if (d->ifd_flags & IFDF_INTERNAL) f |= IFF_LOOPBACK;
    else if (d->ifd_state & IFDS_P2P) f |= IFF_POINTOPOINT;
    else f |= IFF_BROADCAST;
    if (!(d->ifd_flags & IFDF_NOTSIMPLEX)) f |= IFF_SIMPLEX;
    if (d->ifd_state & IFDS_PROMISC) f |= IFF_PROMISC;
    if (d->ifd_state & IFDS_ALLMULTI) f |= IFF_ALLMULTI;
    return f;
}

// The new form of an old-style address get, or 0.
u_long new_form(u_long cmd) {
    switch (cmd) {
    case OSIOCGIFADDR: return SIOCGIFADDR;
    case OSIOCGIFDSTADDR: return SIOCGIFDSTADDR;
    case OSIOCGIFBRDADDR: return SIOCGIFBRDADDR;
    case OSIOCGIFNETMASK: return SIOCGIFNETMASK;
    default: return 0;
    }
}

}  // namespace

int ifioctl(socket* so, u_long cmd, caddr_t data, proc* p) {
    if (cmd == SIOCGIFCONF || cmd == OSIOCGIFCONF) return ifconf(cmd, data);
    // Every other request starts with the unit's name: a shorter parameter has none.
    if (iocparm_len(cmd) < IFREQ_LEN) return EINVAL;

    // The name need not end within its 16 bytes; nothing past them is read.
    char name[IFD_NAMELEN];
    u_int unit;
    if (if_fullname(data, IFREQ_NAMSIZ, name, &unit) != 0) return ENXIO;
    u_int n = 0;
    while (n < IFREQ_NAMSIZ && name[n] != '\0' && name[n] != '.') n++;
    ifd* d = ifd_find(name, n);
    if (d == nullptr) return ENXIO;
    bool named_unit = n < IFREQ_NAMSIZ && data[n] == '.';
    ifl* l = named_unit ? ifl_find(d, unit) : ifl_findnext(d, nullptr);

    // A request that only hands a value in changes the interface: the superuser's alone.
    if ((cmd & (IOC_IN | IOC_OUT)) == IOC_IN) {
        if (int error = suser(p)) return error;
    }

    switch (cmd) {
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFPHYS:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFPHYS: return EOPNOTSUPP;
    case SIOCGIFFLAGS: {
        uint16_t f = unit_flags(d, l);
        memcpy(data + IFREQ_FLAGS_OFF, &f, sizeof f);
        return 0;
    }
    }

    if (so == nullptr || so->so_proto == nullptr || so->so_proto->pr_usrreqs == nullptr ||
        so->so_proto->pr_usrreqs->pru_control == nullptr)
        return EOPNOTSUPP;
    if (l == nullptr) return ENXIO;
    switch (cmd) {
    case SIOCSIFADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFNETMASK: return EOPNOTSUPP;
    }
    auto control = so->so_proto->pr_usrreqs->pru_control;
    u_long ncmd = new_form(cmd);
    if (ncmd == 0) return control(so, cmd, data, l, p);
    int error = control(so, ncmd, data, l, p);
    if (error == 0) {
        // The old socket address has a 16-bit family where the length byte is.
        auto* sa = reinterpret_cast<uint8_t*>(data + IFREQ_NAMSIZ);
        sa[0] = sa[1];
        sa[1] = 0;
    }
    return error;
}

}  // namespace rk
