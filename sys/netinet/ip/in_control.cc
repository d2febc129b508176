// The interface-address requests of internet sockets, answered from the first IPv4 address
// of the unit the interface layer found; and the length trim of an internet socket address.
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "netinet/ip/in.h"
#include "netinet/ip/in_var.h"

namespace rk {

namespace {

constexpr uint16_t IFDF_NOBROADCAST = 0x0080;  // the device's first flag word
constexpr size_t IFREQ_ADDR_OFF = 16;           // after the request's 16-byte name

// The socket address a next hop stands for: its own internet address when it has one,
// otherwise the key of its route.
bool nh_sin(const rnh* nh, sockaddr_in* out) {
    if (nh == nullptr) return false;
    const uint8_t* g = nh->rnh_gateway;
    if (g != nullptr && g[0] >= sizeof(sockaddr_in) && g[1] == AF_INET) {
        memcpy(out, g, sizeof *out);
        return true;
    }
    const rt* r = nh->rnh_rt;
    if (r == nullptr || r->rt_keylen > 32) return false;
    *out = {sizeof(sockaddr_in), AF_INET, 0, {}, {}};
    memcpy(&out->sin_addr, rt_keyp(r), (r->rt_keylen + 7) / 8);
    return true;
}

}  // namespace

int in_control(socket*, u_long cmd, caddr_t data, void* ifp, proc*) {
    if (ifp == nullptr) return ENXIO;
    auto* l = static_cast<ifl*>(ifp);
    if (cmd != SIOCGIFADDR && cmd != SIOCGIFDSTADDR && cmd != SIOCGIFBRDADDR && cmd != SIOCGIFNETMASK)
        return EOPNOTSUPP;
    const ifd* d = l->ifl_dev;
    if (cmd == SIOCGIFDSTADDR && (d == nullptr || !(d->ifd_state & IFDS_P2P))) return EINVAL;
    if (cmd == SIOCGIFBRDADDR && d != nullptr && (d->ifd_flags & IFDF_NOBROADCAST)) return EINVAL;
    iff* f = iff_find(l, AF_INET);
    const ifa* a = f != nullptr ? f->iff_addrs.first() : nullptr;
    if (a == nullptr) return EADDRNOTAVAIL;
    sockaddr_in sin;
    switch (cmd) {
    case SIOCGIFADDR:
        if (!nh_sin(a->ifa_local, &sin)) return EADDRNOTAVAIL;
        break;
    case SIOCGIFDSTADDR:
        if (!nh_sin(a->ifa_dest, &sin)) return EADDRNOTAVAIL;
        break;
    case SIOCGIFBRDADDR:
        if (!nh_sin(a->ifa_broad, &sin)) return EADDRNOTAVAIL;
        break;
    default: {
        const rt* r = a->ifa_dest != nullptr ? a->ifa_dest->rnh_rt : nullptr;
        if (r == nullptr || r->rt_keylen > 32) return EADDRNOTAVAIL;
        sin = {sizeof(sockaddr_in), AF_INET, 0, {}, {}};
        memcpy(&sin.sin_addr, &prf_tmask[r->rt_keylen], 4);
        break;
    }
    }
    memcpy(data + IFREQ_ADDR_OFF, &sin, sizeof sin);
    return 0;
}

void in_socktrim(sockaddr_in* sin) {
    const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    int last = 3;
    while (last >= 0 && p[last] == 0) last--;
    sin->sin_len = static_cast<uint8_t>(last < 0 ? 0 : 4 + last + 1);
}

}  // namespace rk
