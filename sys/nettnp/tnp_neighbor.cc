// The neighbour table of the forwarding-engine transport: 32 entries, looked up by address and
// interface; the node's own entries follow its version, which is 1 while any learnt
// version-1 neighbour exists. Changes at splnet.
#include "nettnp/tnp_neighbor.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if_ether.h"

namespace rk {

tnp_neighbor tnp_neighbor_table[TNP_NEIGHBOR_MAX];
int tnp1_neighbor_count;
uint32_t tnp_local_addr;
uint32_t tnp_addr_chassis_server;
int tnp_debug_mode;

namespace {

void log_entry(const char* what, const tnp_neighbor* nb) {
    const char* dir = what[0] == 'a' ? "to" : "from";
    if (nb->tn_ifl != nullptr && nb->tn_ifl->ifl_dev != nullptr)
        log(LOG_INFO, "TNP: %s neighbor %u %s interface %s.%u.\n", what, nb->tn_addr & 0xff, dir,
            nb->tn_ifl->ifl_dev->ifd_name, nb->tn_ifl->ifl_unit);
    else
        log(LOG_INFO, "TNP: %s neighbor %u %s interface XXX.\n", what, nb->tn_addr & 0xff, dir);
}

void set_ether(tnp_neighbor* nb, const uint8_t* mac, const uint8_t* ifmac) {
    memcpy(nb->tn_ether.eh_dst, mac, 6);
    memcpy(nb->tn_ether.eh_src, ifmac, 6);
    nb->tn_ether.eh_type = tnp_be16(ETHERTYPE_TNP);
}

// A learnt entry's version moves the version-1 count; the node follows it across 0.
void count_version(uint8_t version, int delta) {
    if (version != TNP_VERSION_1) return;
    int before = tnp1_neighbor_count;
    tnp1_neighbor_count += delta;
    if (before == 0 && tnp1_neighbor_count > 0) tnp_neighbor_update_ver(TNP_VERSION_1);
    if (before > 0 && tnp1_neighbor_count == 0) tnp_neighbor_update_ver(TNP_VERSION_2);
}

template <typename Pred>
tnp_neighbor* find(Pred pred) {
    for (tnp_neighbor& nb : tnp_neighbor_table)
        if (pred(nb)) return &nb;
    return nullptr;
}
}  // namespace

bool tnp_neighbor_addr_ok(uint32_t addr) {
    uint8_t b = addr & 0xff;
    return b == 1 || b == 2 || b == 4 || b == 5 || (b >= 8 && b <= 11) || (b >= 16 && b <= 23) ||
           b == 48 || b == 49 || b == 255;
}

tnp_neighbor* tnp_neighbor_lookup(uint32_t addr, const ifl* l) {
    if (addr == 0) return nullptr;
    return find([&](const tnp_neighbor& nb) { return nb.tn_addr == addr && (l == nullptr || nb.tn_ifl == l); });
}

tnp_neighbor* tnp_neighbor_lookup_alternate(uint32_t addr, const ifl* l) {
    if (addr == 0) return nullptr;
    return find([&](const tnp_neighbor& nb) { return nb.tn_addr == addr && nb.tn_ifl != l; });
}

tnp_neighbor* tnp_neighbor_lookup_next(uint32_t addr, const ifl* l) {
    tnp_neighbor* at = tnp_neighbor_lookup(addr, l);
    if (at == nullptr) return nullptr;
    return find([&](const tnp_neighbor& nb) { return &nb > at && nb.tn_addr == addr && nb.tn_ifl != l; });
}

tnp_neighbor* tnp_neighbor_lookup_free() {
    return find([](const tnp_neighbor& nb) { return nb.tn_addr == 0; });
}

tnp_neighbor* tnp_neighbor_add(const tnp_nbr_rec* rec, uint8_t version, const uint8_t* mac,
                               const uint8_t* ifmac, uint32_t expire, ifl* l, bool own) {
    if (rec == nullptr || mac == nullptr || ifmac == nullptr || l == nullptr) return nullptr;
    if (rec->addr == 0 || !tnp_neighbor_addr_ok(rec->addr)) return nullptr;
    SplGuard guard(splnet);
    tnp_neighbor* nb = tnp_neighbor_lookup_free();
    if (nb == nullptr) {
        // The table is sized for a full chassis; a crowd of hello senders must not stop the node.
        tnpstat.tnps_nbr_full++;
        return nullptr;
    }
    if (version == 0) version = tnp_node_version();
    *nb = tnp_neighbor{};
    nb->tn_addr = rec->addr;
    nb->tn_version = version;
    nb->tn_pref = rec->pref;
    nb->tn_mtu = rec->mtu;
    nb->tn_ifl = l;
    nb->tn_expire = expire;
    nb->tn_reassq.ifq_maxlen = TNP_REASS_MAXLEN;
    nb->tn_reassq.ifq_maxbytes = TNP_REASS_MAXBYTES;
    set_ether(nb, mac, ifmac);
    nb->tn_own = own ? 1 : 0;
    log_entry("adding", nb);
    if (!own) count_version(version, 1);
    return nb;
}

int tnp_neighbor_update(tnp_neighbor* nb, const tnp_nbr_rec* rec, uint8_t version, const uint8_t* mac,
                        const uint8_t* ifmac, uint32_t expire, ifl* l) {
    if (nb == nullptr || rec == nullptr || mac == nullptr || ifmac == nullptr || l == nullptr) return EINVAL;
    if (rec->pref > nb->tn_pref || (l != nb->tn_ifl && rec->pref >= nb->tn_pref) || nb->tn_expire == 0)
        return 0;
    SplGuard guard(splnet);
    nb->tn_ifl = l;
    nb->tn_addr = rec->addr;
    nb->tn_pref = rec->pref;
    nb->tn_mtu = rec->mtu;
    nb->tn_expire = expire;
    set_ether(nb, mac, ifmac);
    if (version != nb->tn_version && !nb->tn_own) {
        uint8_t old = nb->tn_version;
        nb->tn_version = version;
        count_version(version, 1);
        count_version(old, -1);
    }
    return 0;
}

void tnp_neighbor_delete(tnp_neighbor* nb) {
    if (nb == nullptr || nb->tn_addr == 0) return;
    SplGuard guard(splnet);
    log_entry("deleting", nb);
    nb->tn_addr = 0;
    if (!nb->tn_own) count_version(nb->tn_version, -1);
    nb->tn_version = 0;
    nb->tn_own = 0;
    nb->tn_expire = 0;
    if (nb->tn_reassq.ifq_len != 0) tnp_dropQ(&nb->tn_reassq);
}

void tnp_neighbor_update_ver(uint8_t version) {
    SplGuard guard(splnet);
    for (tnp_neighbor& nb : tnp_neighbor_table)
        if (nb.tn_addr != 0 && nb.tn_own) nb.tn_version = version;
    log(LOG_INFO, "TNP: version is changing to %d\n", version);
}

void tnp_neighbor_expire(const ifl* l, uint32_t now) {
    if (tnp_debug_mode) return;
    for (tnp_neighbor& nb : tnp_neighbor_table)
        if (nb.tn_addr != 0 && nb.tn_ifl == l && nb.tn_expire != 0 && nb.tn_expire < now)
            tnp_neighbor_delete(&nb);
}

}  // namespace rk
