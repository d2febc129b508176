// Firewall hooks of IPv4: the filters of families and tables run over an IPv4 packet key.
#pragma once

#include "kern/types.h"
#include "net/if/if.h"

namespace rk {

struct mbuf;
struct rt_lookup_key;

// Filter-index slots of a family's filter record used by IPv4.
constexpr int IFF_FILTER_INPUT = 0;
constexpr int IFF_FILTER_OUTPUT = 1;
inline uint16_t iff_filter_index(const iff* f, int slot) {
    uint16_t v;
    __builtin_memcpy(&v, f->iff_filter + 2 + 2 * slot, 2);
    return v;
}
inline uint16_t iff_input_filter(const iff* f) { return iff_filter_index(f, IFF_FILTER_INPUT); }
inline uint16_t iff_output_filter(const iff* f) { return iff_filter_index(f, IFF_FILTER_OUTPUT); }

// Runs IPv4 filter `index` over m: 0 lets the packet go on, 1 means the filter consumed it.
int in_dfw_match(u_int index, mbuf* m, const rt_lookup_key* key);
const char* ip_proto_to_string(int proto);
// The ICMP unreachable code a reject verdict sends.
int in_dfw_reject_code(uint8_t code);

}  // namespace rk

namespace rk {

// The packet facts a filter key is built from (multi-byte fields in network order).
struct in_dfw_facts_t {
    uint8_t cls;
    uint16_t len;
    uint8_t optflag;
    uint16_t ifl;
    uint32_t dst;
    uint32_t src;
    uint8_t proto;
    uint8_t ports[4];
    uint8_t tos;
    uint16_t frag;
    uint8_t tcpflags;
    uint8_t optsum;
};
void in_dfw_facts(const mbuf* m, const rt_lookup_key* key, in_dfw_facts_t* f);
// The key of chip version chip into k (30 bytes of room); its length, 0 for an unknown chip.
int in_dfw_key(const in_dfw_facts_t* f, int chip, uint8_t* k);
void in_dfw_alert(void* facts, int action);

}  // namespace rk
