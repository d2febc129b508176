// Whether this routing engine is the master of the internal transport (tnp_master.h), and the
// chassis server's local entries the master holds, so that its traffic is delivered here.
#include "nettnp/tnp_master.h"

#include "kern/kernel.h"
#include "kern/mastership_net.h"
#include "kern/spl.h"
#include "nettnp/tnp_neighbor.h"

namespace rk {

int tnp_master_re = -1;  // until the mastership code decides

namespace {

uint32_t local_addr() { return tnp_local_addr; }
uint32_t chassis_server_addr() { return tnp_addr_chassis_server; }

// An entry for the chassis server shaped like the local one beside it.
void add_like(const tnp_neighbor* local) {
    if (local == nullptr || tnp_neighbor_lookup(tnp_addr_chassis_server, local->tn_ifl) != nullptr) return;
    tnp_nbr_rec rec = {local->tn_mtu, local->tn_pref, tnp_addr_chassis_server};
    (void)tnp_neighbor_add(&rec, local->tn_version, local->tn_ether.eh_src, local->tn_ether.eh_src, 0,
                           local->tn_ifl, true);  // a full table is counted there
}

void del_on(const tnp_neighbor* local) {
    if (local == nullptr) return;
    if (tnp_neighbor* nb = tnp_neighbor_lookup(tnp_addr_chassis_server, local->tn_ifl)) tnp_neighbor_delete(nb);
}

}  // namespace

void tnp_chassis_server_add() {
    SplGuard g(splnet);
    tnp_neighbor* local = tnp_neighbor_lookup(tnp_local_addr, nullptr);
    if (local == nullptr) return;
    add_like(local);
    add_like(tnp_neighbor_lookup_alternate(tnp_local_addr, local->tn_ifl));
}

void tnp_chassis_server_del() {
    SplGuard g(splnet);
    tnp_neighbor* local = tnp_neighbor_lookup(tnp_local_addr, nullptr);
    if (local == nullptr) return;
    del_on(local);
    del_on(tnp_neighbor_lookup_alternate(tnp_local_addr, local->tn_ifl));
}

namespace {

const mastership_net_ops tnp_mastership = {&tnp_master_re, local_addr, chassis_server_addr, tnp_chassis_server_add,
                                           tnp_chassis_server_del};

void tnp_mastership_init(void*) { mastership_net = &tnp_mastership; }
SYSINIT(tnp_mastership, STARTUP_CPU, STARTUP_ORDER_ANY, tnp_mastership_init, nullptr);

}  // namespace

}  // namespace rk
