// Member elements of aggregate next-hop requests (unilist, indexed and sample next hops):
// their checks, and the member next hop each names or resolves. Called at splnet.
#pragma once

#include "kern/types.h"

namespace rk {

struct iff;

struct rnh;
struct rtb;

constexpr u_int RNH_MAX_MEMBERS = 16;
constexpr u_int RNHL_ELEM_LEN = 36;   // unilist element without its address
constexpr u_int RNHX_ELEM_LEN = 44;   // indexed element
constexpr u_int RNHS_ELEM_LEN = 32;   // sample element

constexpr u_int rnh_round4(u_int n) { return (n + 3) & ~3u; }

// Where the fields of one element kind lie.
struct rnh_elem_layout {
    u_int base;          // length without the address
    uint32_t types;      // accepted member types, bit per type
    u_int rewrite_off;
    u_int weight_off;    // 0: none
    bool indexed;        // carries class, unilist index and a must-be-zero word
};
extern const rnh_elem_layout rnhl_layout, rnhx_layout, rnhs_layout;

// One element, decoded.
struct rnh_elem {
    u_int len;
    uint8_t type;
    uint8_t linkarg;
    uint16_t ifl;
    uint16_t index;
    uint16_t index2;       // second object index (replicating backup)
    uint16_t listindex;    // indexed: index of the class's unilist
    uint16_t cls;          // indexed: class
    uint16_t weight;
    uint16_t second;
    const uint8_t* rewrite;  // null when absent
    const uint8_t* addr;     // null when absent
};

// Checks every element and decodes up to max of them; *count is the number of elements
// (which may exceed max). EINVAL for a malformed element or a length not used up exactly.
[[nodiscard]] int rnh_elems_parse(const rnh_elem_layout& lay, const void* data, u_int len, rnh_elem* out,
                                  u_int max, u_int* count);

// The member an element names: by index when the element is bare and the next hop there has
// one of the accepted types (an indirect one deleted by its owner: ENOENT), else resolved
// through its gateway.
[[nodiscard]] int rnh_elem_member(rtb* table, int af, const rnh_elem& el, u_int base, uint32_t accept, rnh** out);
// Whether rnh_elem_member would find or make the member, making nothing (a refused request
// must leave no member behind, not even one made and freed again); *fam: the member's family.
[[nodiscard]] int rnh_elem_member_check(rtb* table, int af, const rnh_elem& el, u_int base, uint32_t accept,
                                        const iff** fam);

// Releases members a failed or discarded request made and nothing took (each distinct one once).
void rnh_release_unused(rnh* const* members, u_int n);

// Writes a unilist element for a decoded element (at most room bytes); its length, or 0 when
// it does not fit.
u_int rnhl_elem_write(uint8_t* to, u_int room, const rnh_elem& el);

constexpr uint32_t rnh_type_bit(int type) { return 1u << type; }

}  // namespace rk
