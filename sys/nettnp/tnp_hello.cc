// Hellos of the forwarding-engine transport: what a node advertises on an interface, and what
// it learns from a neighbour's hello (entries hold for the advertised hold time).
#include "kern/errno.h"
#include "kern/systm.h"
#include "nettnp/tnp_neighbor.h"

namespace rk {

namespace {
uint8_t* put_record(uint8_t* p, uint8_t version, uint16_t mtu, uint8_t pref, uint32_t addr) {
    if (version == TNP_VERSION_1) {
        tnp_hello_rec_v1 r = {tnp_be16(mtu), uint8_t(addr), pref};
        memcpy(p, &r, sizeof r);
        return p + sizeof r;
    }
    tnp_hello_rec_v2 r = {tnp_be16(mtu), 0, pref, tnp_be32(addr)};
    memcpy(p, &r, sizeof r);
    return p + sizeof r;
}

tnp_nbr_rec get_record(const uint8_t* p, uint8_t version) {
    if (version == TNP_VERSION_2) {
        tnp_hello_rec_v2 r;
        memcpy(&r, p, sizeof r);
        return {tnp_be16(r.hr_mtu), r.hr_pref, tnp_be32(r.hr_addr)};
    }
    tnp_hello_rec_v1 r;
    memcpy(&r, p, sizeof r);
    return {tnp_be16(r.hr_mtu), r.hr_pref, r.hr_addr == TNP_BROADCAST_V1 ? TNP_BROADCAST : r.hr_addr};
}
}  // namespace

int tnp_hello_build(const ifl* l, bool master, uint8_t* buf, uint8_t* version) {
    const tnp_neighbor* self = tnp_neighbor_lookup(tnp_local_addr, l);
    if (self == nullptr) return 0;
    *version = tnp_node_version();
    tnp_hello_head head = {tnp_be16(TNP_HELLO_INTERVAL_MS), tnp_be16(TNP_HELLO_HOLD_MS)};
    memcpy(buf, &head, sizeof head);
    uint8_t* p = put_record(buf + sizeof head, *version, self->tn_mtu, self->tn_pref, tnp_local_addr);
    if (master && tnp_local_addr != tnp_addr_chassis_server)
        p = put_record(p, *version, self->tn_mtu, self->tn_pref, tnp_addr_chassis_server);
    return static_cast<int>(p - buf);
}

int tnp_hello_learn(const uint8_t* p, int len, uint8_t version, const uint8_t* mac, const uint8_t* ifmac,
                    ifl* l, uint32_t now) {
    int recsize = version == TNP_VERSION_2 ? int(sizeof(tnp_hello_rec_v2)) : int(sizeof(tnp_hello_rec_v1));
    if (l == nullptr || len < int(sizeof(tnp_hello_head)) + recsize) return EINVAL;
    int records = (len - int(sizeof(tnp_hello_head))) / recsize;
    if (records > TNP_HELLO_MAX_RECORDS) return EINVAL;
    tnp_hello_head head;
    memcpy(&head, p, sizeof head);
    uint32_t expire = now + tnp_be16(head.hh_hold) / 1000;
    for (int i = 0; i < records; i++) {
        tnp_nbr_rec rec = get_record(p + sizeof head + i * recsize, version);
        if (tnp_neighbor* nb = tnp_neighbor_lookup(rec.addr, nullptr))
            (void)tnp_neighbor_update(nb, &rec, version, mac, ifmac, expire, l);  // arguments checked above
        else
            (void)tnp_neighbor_add(&rec, version, mac, ifmac, expire, l, false);  // refusals counted there
    }
    return 0;
}

}  // namespace rk
