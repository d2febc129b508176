// Stand-in until the multicast group routes and their member trees land: members are kept on
// a plain list, without group routes, IGMP reports or link filters.
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/support/queue.h"
#include "netinet/in_mgroup.h"

namespace rk {

struct in_grentry {
    ListEntry<in_grentry> ge_link;
    uint32_t ge_group;
    uint16_t ge_unit;
    uint16_t ge_refs;
};

static List<in_grentry, &in_grentry::ge_link> groups;
static int ngroups;

int in_addgroup(uint32_t group, uint16_t unit, in_grentry** out) {
    auto* g = static_cast<in_grentry*>(malloc(sizeof(in_grentry), M_INGRENTRY, M_NOWAIT | M_ZERO));
    if (g == nullptr) return ENOBUFS;
    g->ge_group = group;
    g->ge_unit = unit;
    g->ge_refs = 1;
    groups.insert_head(g);
    ngroups++;
    *out = g;
    return 0;
}

void in_remgroup(in_grentry* g) {
    if (--g->ge_refs != 0) return;
    groups.remove(g);
    ngroups--;
    free(g, M_INGRENTRY);
}

in_grentry* in_findgroup(uint32_t group, uint16_t unit) {
    for (in_grentry* g : groups)
        if (g->ge_group == group && g->ge_unit == unit) return g;
    return nullptr;
}

void in_grentry_ref(in_grentry* g) { g->ge_refs++; }
int in_grentry_count() { return ngroups; }

}  // namespace rk
