// Member elements of aggregate next-hop requests: checks, decoding and member lookup.
#include "net/nexthop/rnh_elem.h"

#include "kern/systm.h"
#include "net/net_request.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route.h"

namespace rk {

namespace {

uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void wr16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof v); }

// Field offsets shared by the unilist and sample layouts (the indexed one moves the tail).
constexpr u_int E_LEN = 0, E_TYPE = 2, E_LINKARG = 3, E_IFL = 4, E_INDEX = 6, E_INDEX2 = 8;
constexpr u_int X_LISTINDEX = 10, X_CLASS = 12, X_ZERO = 14;

}  // namespace

const rnh_elem_layout rnhl_layout = {
    RNHL_ELEM_LEN, rnh_type_bit(0) | rnh_type_bit(RNH_UNICAST) | rnh_type_bit(RNH_INDIRECT) | rnh_type_bit(RNH_HOLD),
    12, 32, false};
const rnh_elem_layout rnhx_layout = {
    RNHX_ELEM_LEN, rnh_type_bit(0) | rnh_type_bit(RNH_UNICAST) | rnh_type_bit(RNH_HOLD), 16, 36, true};
const rnh_elem_layout rnhs_layout = {RNHS_ELEM_LEN, rnh_type_bit(0) | rnh_type_bit(RNH_UNICAST), 12, 0, false};

static int elem_check(const rnh_elem_layout& lay, const uint8_t* e, u_int left) {
    if (left < lay.base) return EINVAL;
    u_int len = rd16(e + E_LEN);
    if (len < lay.base || len > left) return EINVAL;
    uint8_t type = e[E_TYPE];
    if (type >= 32 || !(lay.types & rnh_type_bit(type))) return EINVAL;
    if (type == 0 && (rd16(e + E_INDEX) == 0 || len != lay.base)) return EINVAL;
    if (lay.indexed && rd16(e + X_ZERO) != 0) return EINVAL;
    if (len > lay.base) {
        u_int alen = e[lay.base];
        // The address must lie inside its element: the length byte alone does not say so.
        if (alen < 2 || alen > len - lay.base || len > lay.base + rnh_round4(alen)) return EINVAL;
    }
    return 0;
}

static void elem_decode(const rnh_elem_layout& lay, const uint8_t* e, rnh_elem* el) {
    el->len = rd16(e + E_LEN);
    el->type = e[E_TYPE];
    el->linkarg = e[E_LINKARG];
    el->ifl = rd16(e + E_IFL);
    el->index = rd16(e + E_INDEX);
    el->index2 = rd16(e + E_INDEX2);
    el->listindex = lay.indexed ? rd16(e + X_LISTINDEX) : 0;
    el->cls = lay.indexed ? rd16(e + X_CLASS) : 0;
    el->weight = lay.weight_off != 0 ? rd16(e + lay.weight_off) : 0;
    el->second = lay.weight_off != 0 ? rd16(e + lay.weight_off + 2) : 0;
    const uint8_t* rw = e + lay.rewrite_off;
    el->rewrite = rw[0] >= 1 && rw[0] <= 11 ? rw : nullptr;
    el->addr = el->len > lay.base ? e + lay.base : nullptr;
}

int rnh_elems_parse(const rnh_elem_layout& lay, const void* data, u_int len, rnh_elem* out, u_int max,
                    u_int* count) {
    *count = 0;
    if (data == nullptr) return EINVAL;
    const auto* p = static_cast<const uint8_t*>(data);
    u_int off = 0, n = 0;
    while (off < len) {
        int err = elem_check(lay, p + off, len - off);
        if (err != 0) return err;
        if (n < max) elem_decode(lay, p + off, &out[n]);
        n++;
        off += rnh_round4(rd16(p + off + E_LEN));
    }
    if (off != len) return EINVAL;
    *count = n;
    return 0;
}

int rnh_elem_member(rtb* t, int af, const rnh_elem& el, u_int base, uint32_t accept, rnh** out) {
    *out = nullptr;
    if (el.len == base && el.index != 0) {
        rnh* nh = rnh_lookup(el.index);
        if (nh != nullptr && nh->rnh_type < 32 && (accept & rnh_type_bit(nh->rnh_type))) {
            if (nh->rnh_type == RNH_INDIRECT && rnhindr_is_deleted(nh)) return ENOENT;
            *out = nh;
            return 0;
        }
    }
    if (net_replicating_backup()) (void)rnh_addi_set_nhindex(el.index, el.index2);
    return rt_nhfind(t, el.ifl, el.addr, el.linkarg, el.index, 0, nullptr, out, el.rewrite, af);
}

int rnh_elem_member_check(rtb* t, int af, const rnh_elem& el, u_int base, uint32_t accept, const iff** fam) {
    *fam = nullptr;
    if (el.len == base && el.index != 0) {
        const rnh* nh = rnh_lookup(el.index);
        if (nh != nullptr && nh->rnh_type < 32 && (accept & rnh_type_bit(nh->rnh_type))) {
            if (nh->rnh_type == RNH_INDIRECT && rnhindr_is_deleted(nh)) return ENOENT;
            *fam = nh->rnh_iff;
            return 0;
        }
    }
    return rt_nhfind_check(t, el.ifl, el.addr, 0, el.rewrite, af, fam);
}

void rnh_release_unused(rnh* const* members, u_int n) {
    for (u_int i = 0; i < n; i++) {
        if (members[i] == nullptr) continue;
        bool seen = false;
        for (u_int j = 0; j < i && !seen; j++) seen = members[j] == members[i];
        if (!seen) rnh_free_if_unused(members[i]);
    }
}

u_int rnhl_elem_write(uint8_t* to, u_int room, const rnh_elem& el) {
    u_int alen = el.addr != nullptr ? el.addr[0] : 0;
    u_int len = RNHL_ELEM_LEN + alen;
    if (rnh_round4(len) > room) return 0;
    memset(to, 0, rnh_round4(len));
    wr16(to + E_LEN, static_cast<uint16_t>(len));
    to[E_TYPE] = el.type;
    to[E_LINKARG] = el.linkarg;
    wr16(to + E_IFL, el.ifl);
    wr16(to + E_INDEX, el.index);
    wr16(to + E_INDEX2, el.index2);
    if (el.rewrite != nullptr) memcpy(to + rnhl_layout.rewrite_off, el.rewrite, RNH_REWRITE_LEN);
    wr16(to + rnhl_layout.weight_off, el.weight);
    wr16(to + rnhl_layout.weight_off + 2, el.second);
    if (alen != 0) memcpy(to + RNHL_ELEM_LEN, el.addr, alen);
    return rnh_round4(len);
}

}  // namespace rk
