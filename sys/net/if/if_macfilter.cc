// The 802 MAC filter. Bit order of a prefix: the group bit (0x01 of byte 0) first, then the
// rest of byte 0 from 0x80 down to 0x02, then bytes 1-5 from their top bit. Entries are few
// (station, broadcast and multicast addresses), so they are kept on a list and a covering
// prefix is found by a walk.
#include "net/if/if_macfilter.h"

#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

// The bits a prefix of `plen` covers in each address byte.
void prefix_mask(u_int plen, uint8_t* mask) {
    for (u_int i = 0; i < 6; i++) {
        u_int lo = i * 8;
        if (plen <= lo) mask[i] = 0;
        else if (plen >= lo + 8) mask[i] = 0xff;
        else if (i == 0) mask[i] = static_cast<uint8_t>(0x01 | (0xff00 >> (plen - 1)));
        else mask[i] = static_cast<uint8_t>(0xff00 >> (plen - lo));
    }
}

bool is_group(u_int plen, const uint8_t* a) { return plen >= 1 && (a[0] & 1); }

u_int counter_of(const mac_entry* e) {
    bool grp = is_group(e->me_plen, e->me_addr);
    if (e->me_plen == MAC_PLEN_MAX) return grp ? MACF_CNT_GRP48 : MACF_CNT_UNI48;
    return grp ? MACF_CNT_GRPPFX : MACF_CNT_UNIPFX;
}

bool is_uniprefix(const mac_entry* e) {
    return counter_of(e) == MACF_CNT_UNIPFX && e->me_plen != 0;
}

// True when a prefix shorter than `plen` covers `addr` (already masked to its prefix).
bool covered(const mac_filter* f, u_int plen, const uint8_t* addr) {
    for (const mac_entry* e : f->mf_entries) {
        if (e->me_plen >= plen) continue;
        uint8_t m[6];
        prefix_mask(e->me_plen, m);
        bool in = true;
        for (u_int i = 0; i < 6 && in; i++) in = (addr[i] & m[i]) == e->me_addr[i];
        if (in) return true;
    }
    return false;
}

void account(mac_filter* f, const mac_entry* e, int delta) {
    f->mf_count[counter_of(e)] = static_cast<uint16_t>(f->mf_count[counter_of(e)] + delta);
    if (e->me_flags & MACF_STATION) f->mf_count[MACF_CNT_STATION] = static_cast<uint16_t>(f->mf_count[MACF_CNT_STATION] + delta);
}

// The unicast-prefix flag tells the driver a prefix below 48 bits needs a wider hardware
// filter: it stays set while any such prefix remains.
void resum_uniprefix(mac_filter* f) {
    f->mf_summary &= static_cast<uint16_t>(~MACF_SUM_UNIPREFIX);
    for (const mac_entry* e : f->mf_entries)
        if (is_uniprefix(e)) f->mf_summary |= MACF_SUM_UNIPREFIX;
}

}  // namespace

mac_entry* i802_filter_lookup(const mac_filter* f, u_int plen, const uint8_t* addr) {
    if (plen > MAC_PLEN_MAX) plen = MAC_PLEN_MAX;
    uint8_t m[6];
    prefix_mask(plen, m);
    for (mac_entry* e : f->mf_entries) {
        if (e->me_plen != plen) continue;
        bool same = true;
        for (u_int i = 0; i < 6 && same; i++) same = (addr[i] & m[i]) == e->me_addr[i];
        if (same) return e;
    }
    return nullptr;
}

int i802_filter_add(mac_filter* f, u_int plen, const uint8_t* addr, uint8_t flags, int wait, int* uncovered,
                    mac_entry** out) {
    if (plen > MAC_PLEN_MAX) plen = MAC_PLEN_MAX;
    *uncovered = 0;
    if ((flags & MACF_STATION) && (plen == 0 || (addr[0] & 1))) return EINVAL;
    if (!f->mf_root) return EADDRNOTAVAIL;
    uint8_t owners = flags & MACF_OWNERS;
    if (mac_entry* e = i802_filter_lookup(f, plen, addr)) {
        if (owners != 0) {
            if (e->me_flags & owners) return EEXIST;
            e->me_flags |= owners;
            if (owners & MACF_STATION) f->mf_count[MACF_CNT_STATION]++;
        } else {
            if (e->me_refs == UINT16_MAX) return EINVAL;  // a wrapped count would free a live entry
            e->me_refs++;
        }
        if (out != nullptr) *out = e;
        return 0;
    }
    auto* e = static_cast<mac_entry*>(malloc(sizeof(mac_entry), M_IFMADDR, wait | M_ZERO));
    if (e == nullptr) return ENOMEM;
    uint8_t m[6];
    prefix_mask(plen, m);
    for (u_int i = 0; i < 6; i++) e->me_addr[i] = addr[i] & m[i];
    e->me_hwslot = MAC_HWSLOT_NONE;
    e->me_plen = static_cast<uint8_t>(plen);
    e->me_bytes = static_cast<uint8_t>(plen / 8);
    e->me_lastmask = plen % 8 != 0 ? m[plen / 8] : 0;
    e->me_refs = owners != 0 || (flags & MACF_BROADCAST) ? 0 : 1;
    e->me_flags = static_cast<uint8_t>(owners | (flags & MACF_BROADCAST));
    if (is_group(plen, addr) && plen < MAC_PLEN_MAX) e->me_flags |= MACF_GROUP_PREFIX;
    *uncovered = !covered(f, plen, e->me_addr);
    {
        SplGuard guard(splimp);
        f->mf_entries.insert_head(e);
        account(f, e, 1);
        if (plen == 0) f->mf_summary |= MACF_SUM_ALL;
        if (plen == 1 && is_group(plen, addr)) f->mf_summary |= MACF_SUM_ALLGROUP;
        if (is_uniprefix(e)) f->mf_summary |= MACF_SUM_UNIPREFIX;
    }
    if (out != nullptr) *out = e;
    return 0;
}

int i802_filter_remove(mac_filter* f, u_int plen, const uint8_t* addr, uint8_t flags, int* uncovered,
                       int16_t* hwslot, void** cookie) {
    if (!f->mf_root) panic("i802_filter_remove no root");
    *uncovered = 0;
    uint8_t owners = flags & MACF_OWNERS;
    if (owners != MACF_OWNERS && (owners & MACF_STATION) && f->mf_count[MACF_CNT_STATION] == 1)
        panic("i802_filter_remove removing device address");
    mac_entry* e = i802_filter_lookup(f, plen, addr);
    if (e == nullptr) return ENOENT;
    if (owners == MACF_OWNERS) {
        e->me_refs = 0;
    } else if (owners != 0) {
        uint8_t hit = e->me_flags & owners;
        if (hit == 0) return ENOENT;
        e->me_flags &= static_cast<uint8_t>(~hit);
        if (hit & MACF_STATION) f->mf_count[MACF_CNT_STATION]--;
    } else {
        if (e->me_refs == 0) return ENOENT;
        e->me_refs--;
    }
    // The broadcast entry is permanent: a count or owner taken on it and given back keeps it.
    if (owners != MACF_OWNERS && (e->me_refs != 0 || (e->me_flags & (MACF_OWNERS | MACF_BROADCAST)))) return 0;
    if (e->me_flags & MACF_BROADCAST) panic("i802_filter_remove removing broadcast");
    if (hwslot != nullptr) *hwslot = static_cast<int16_t>(e->me_hwslot);
    if (cookie != nullptr) *cookie = e->me_cookie;
    {
        SplGuard guard(splimp);
        decltype(f->mf_entries)::remove(e);
        account(f, e, -1);
        if (e->me_plen == 0) f->mf_summary &= static_cast<uint16_t>(~MACF_SUM_ALL);
        if (e->me_plen == 1 && is_group(1, e->me_addr)) f->mf_summary &= static_cast<uint16_t>(~MACF_SUM_ALLGROUP);
        if (is_uniprefix(e)) resum_uniprefix(f);
    }
    *uncovered = !covered(f, e->me_plen, e->me_addr);
    free(e, M_IFMADDR);
    return 0;
}

void i802_filter_free(mac_filter* f) {
    SplGuard guard(splimp);
    while (mac_entry* e = f->mf_entries.first()) {
        decltype(f->mf_entries)::remove(e);
        free(e, M_IFMADDR);
    }
    *f = mac_filter{};
    f->mf_entries.init();
}

}  // namespace rk
