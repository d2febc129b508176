// The filter side of aggregated-Ethernet bundles: a member device receives what its bundle
// receives, so the bundle's driver copies the bundle's filter prefixes to each member and tells
// the member's hardware through its mfilter procedure. Runs at process level.
#include "net/if/if_8023ad.h"

#include "kern/errno.h"
#include "kern/support/log.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if_ether.h"

namespace rk {

namespace {

mfilter_req request(int op, u_int plen, const uint8_t* addr, int16_t slot, void* cookie) {
    mfilter_req r{op, plen, {}, slot, cookie};
    memcpy(r.mr_addr, addr, sizeof r.mr_addr);
    return r;
}

// Entries the bundle holds for itself (broadcast, its own address, owner 0x04) stay its own.
bool copied_to_members(const mac_entry* e) {
    return (e->me_flags & (MACF_BROADCAST | MACF_OWNER_04 | MACF_STATION)) == 0;
}

}  // namespace

int ae_cifd_add_mac(ifd* member, u_int plen, const uint8_t* addr) {
    mac_filter* f = &ether_of(member)->ed_macfilter;
    int uncovered = 0;
    mac_entry* e = nullptr;
    int err = i802_filter_add(f, plen, addr, 0, M_NOWAIT, &uncovered, &e);
    if (err == 0 && uncovered && member->ifd_procs_.mfilter != nullptr) {
        mfilter_req r = request(MFILTER_ADD, plen, addr, -1, nullptr);
        err = member->ifd_procs_.mfilter(member, &r, e);
        if (err != 0) {
            int unc;
            (void)i802_filter_remove(f, plen, addr, 0, &unc, nullptr, nullptr);
        }
    }
    if (err != 0)
        log(LOG_WARNING, "ae_cifd_add_mac: %s: err=%d, plen=%d, macaddr=%02x:%02x:%02x:%02x:%02x:%02x\n",
            member->ifd_name, err, int(plen), addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
    return err;
}

int ae_cifd_delete_mac(ifd* member, u_int plen, const uint8_t* addr) {
    mac_filter* f = &ether_of(member)->ed_macfilter;
    int uncovered = 0;
    int16_t slot = -1;
    void* cookie = nullptr;
    int err = i802_filter_remove(f, plen, addr, 0, &uncovered, &slot, &cookie);
    if (err != 0) return err;
    if ((uncovered || slot >= 0) && member->ifd_procs_.mfilter != nullptr) {
        mfilter_req r = request(MFILTER_DELETE, plen, addr, slot, cookie);
        return member->ifd_procs_.mfilter(member, &r, nullptr);
    }
    return 0;
}

int ae_cifd_filters(ifd* bundle, ifd* member, int op) {
    if (op != MFILTER_ADD && op != MFILTER_DELETE) return EINVAL;
    mac_filter* f = &ether_of(bundle)->ed_macfilter;
    int first_err = 0;
    for (mac_entry* e : f->mf_entries) {
        if (!copied_to_members(e)) continue;
        if (op == MFILTER_DELETE) {
            int err = ae_cifd_delete_mac(member, e->me_plen, e->me_addr);
            if (first_err == 0) first_err = err;
            continue;
        }
        int err = ae_cifd_add_mac(member, e->me_plen, e->me_addr);
        if (err == 0) continue;
        for (mac_entry* g : f->mf_entries) {
            if (g == e) break;
            if (copied_to_members(g)) (void)ae_cifd_delete_mac(member, g->me_plen, g->me_addr);
        }
        return err;
    }
    return first_err;
}

}  // namespace rk
