// Devices and units by SNMP index: the daemon names objects by it in gets, so the request
// path keeps one node per object keyed by the index as stored (2 bytes).
#include "kern/systm.h"
#include "net/if/if.h"

namespace rk {

patricia_root* ifd_snmp_patroot;
patricia_root* ifl_snmp_patroot;

static_assert(offsetof(ifd, ifd_snmp) == offsetof(ifd, ifd_snmp_node) + sizeof(patricia_node));
static_assert(offsetof(ifl, ifl_snmp) == offsetof(ifl, ifl_snmp_node) + sizeof(patricia_node));

void if_snmp_init() {
    ifd_snmp_patroot = patricia_root_init(nullptr, false, sizeof(uint16_t), 0);
    if (ifd_snmp_patroot == nullptr) panic("Unable to allocate memory for ifd SNMP tree's root.\n");
    ifl_snmp_patroot = patricia_root_init(nullptr, false, sizeof(uint16_t), 0);
    if (ifl_snmp_patroot == nullptr) panic("Unable to allocate memory for ifl SNMP tree's root.\n");
}

// Enters node under the index stored right after it; another object's node under the same
// index refuses with EEXIST.
static int snmp_enter(patricia_root* root, patricia_node* node, uint16_t index) {
    if (index == 0) return 0;
    patricia_node* have = patricia_get(root, sizeof index, &index);
    if (have != nullptr) {
        if (have == node) return 0;
        log(LOG_ERR, "SNMP Index %d was already added on a different ifd/ifl\n", index);
        return EEXIST;
    }
    patricia_node_init_length(node, sizeof index);
    if (!patricia_add(root, node)) {
        log(LOG_ERR, "Failed to add SNMP index %d into tree\n", index);
        return EEXIST;
    }
    return 0;
}

static void snmp_delete(patricia_root* root, patricia_node* node, uint16_t index) {
    if (!patricia_node_in_tree(node)) return;
    if (!patricia_delete(root, node)) log(LOG_ERR, "Failed to delete SNMP index %d from tree\n", index);
}

int ifd_snmp_enter(ifd* d) { return snmp_enter(ifd_snmp_patroot, &d->ifd_snmp_node, d->ifd_snmp); }
int ifl_snmp_enter(ifl* l) { return snmp_enter(ifl_snmp_patroot, &l->ifl_snmp_node, l->ifl_snmp); }
void ifd_snmp_delete(ifd* d) { snmp_delete(ifd_snmp_patroot, &d->ifd_snmp_node, d->ifd_snmp); }
void ifl_snmp_delete(ifl* l) { snmp_delete(ifl_snmp_patroot, &l->ifl_snmp_node, l->ifl_snmp); }

ifd* ifd_snmp_find(uint16_t index) {
    patricia_node* n = patricia_get(ifd_snmp_patroot, sizeof index, &index);
    return PATRICIA_RECORD(n, ifd, ifd_snmp_node);
}

ifl* ifl_snmp_find(uint16_t index) {
    patricia_node* n = patricia_get(ifl_snmp_patroot, sizeof index, &index);
    return PATRICIA_RECORD(n, ifl, ifl_snmp_node);
}

}  // namespace rk
