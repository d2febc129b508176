// Validation of the objects of an IPv4 address request, by interface class, and the
// broadcast and "other extreme" addresses they imply.
#include "kern/errno.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "netinet/ip/in_var.h"

namespace rk {

static bool first_byte_ok(const uint8_t* p) { return p[0] >= 1 && p[0] <= 223; }

static uint32_t word(const uint8_t* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return ntohl(v);
}

// The prefix length of a record's subnet route, or -1 without one.
static int subnet_len(const ifa* a) {
    if (a == nullptr || a->ifa_dest == nullptr || a->ifa_dest->rnh_rt == nullptr) return -1;
    return a->ifa_dest->rnh_rt->rt_keylen;
}

int in_chkaddrs(int ifclass, const ifa* existing, u_int plen, u_int sublen, const uint8_t* sub,
                u_int addrlen, const uint8_t* addr, u_int brdlen, const uint8_t* brd, uint32_t* broad,
                uint32_t* other) {
    if ((addrlen != 0 && addrlen != 32) || (brdlen != 0 && brdlen != 32) || sublen > 32) return EADDRNOTAVAIL;
    bool has_sub = sublen != 0 && sub != nullptr, has_addr = addrlen != 0 && addr != nullptr;
    bool has_brd = brdlen != 0 && brd != nullptr;
    if ((has_sub && !first_byte_ok(sub)) || (has_addr && !first_byte_ok(addr)) || (has_brd && !first_byte_ok(brd)))
        return EADDRNOTAVAIL;
    uint32_t b = 0, o = 0;
    switch (ifclass) {
    case IN_IFCLASS_ETHER: {
        if (!has_sub || !has_addr) return EDESTADDRREQ;
        if (sublen > 31 || (plen != 0 && plen != sublen)) return EADDRNOTAVAIL;
        uint32_t m = ntohl(prf_tmask[sublen]), n = word(sub) & m, a = word(addr);
        if ((a & m) != n) return EADDRNOTAVAIL;
        if (sublen != 31 && (a == n || a == (n | ~m))) return EADDRNOTAVAIL;
        if (sublen == 31 && has_brd) return EADDRNOTAVAIL;
        if (existing != nullptr && subnet_len(existing) >= 0 && u_int(subnet_len(existing)) != sublen)
            return EADDRNOTAVAIL;
        if (!has_brd) {
            b = n | ~m;
            o = n;
        } else {
            b = word(brd);
            if (b != n && b != (n | ~m)) return EADDRNOTAVAIL;
            o = b ^ ~m;
        }
        break;
    }
    case IN_IFCLASS_P2P: {
        uint32_t m = sublen >= 1 && sublen <= 30 ? ntohl(prf_tmask[sublen]) : 0;
        if (!has_sub && !has_addr) return EDESTADDRREQ;
        if (sublen >= 1 && sublen <= 30 && has_sub) {
            uint32_t s = word(sub);
            if ((s & ~m) != 0) return EADDRNOTAVAIL;
            if (has_addr) {
                uint32_t a = word(addr);
                if ((a & m) != s || a == s || a == (s | ~m)) return EADDRNOTAVAIL;
            }
        }
        if (plen != 0 && plen != 32 && has_sub && has_addr) {
            uint32_t pm = ntohl(prf_tmask[plen > 32 ? 32 : plen]);
            if ((word(sub) & pm) != (word(addr) & pm)) return EADDRNOTAVAIL;
        }
        if (existing != nullptr && subnet_len(existing) >= 0 && u_int(subnet_len(existing)) != sublen)
            return EADDRNOTAVAIL;
        if (has_brd) {
            uint32_t s = has_sub ? word(sub) : 0;
            b = word(brd);
            if (b != s && b != (s | ~m)) return EADDRNOTAVAIL;
            o = b ^ ~m;
        }
        break;
    }
    case IN_IFCLASS_LOOP:
        if (has_brd || (sublen != 0 && sublen != 32)) return EADDRNOTAVAIL;
        if (!has_sub && !has_addr) return EDESTADDRREQ;
        if (has_sub && has_addr && word(sub) != word(addr)) return EADDRNOTAVAIL;
        break;
    default:
        panic("in_chkaddrs bad ifclass");
    }
    if (broad != nullptr) *broad = htonl(b);
    if (other != nullptr) *other = htonl(o);
    return 0;
}

}  // namespace rk
