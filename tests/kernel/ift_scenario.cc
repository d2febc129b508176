// Index tables and the patricia tree inside the kernel: real allocator, real splimp.
#include "i386/intr/spl.h"
#include "ktest.h"
#include "net/if/ift.h"
#include "net/route/patricia.h"

namespace {

struct named {
    rk::patricia_node node;
    const char* name;
};

}  // namespace

KSCENARIO(ift_tables, rk::STARTUP_CONFIGURE) {
    using namespace rk;
    intrmask_t level = getcpl();
    ift t{};
    ift_init(&t, 1, 1);
    static int objs[3];
    uint16_t a = 0, b = 0;
    KCHECK_EQ(ift_insert(&t, &objs[0], 6), 0, "fixed index in the reserved range");
    KCHECK_EQ(ift_alloc(&t, &objs[1], nullptr, &a, true), 0, "private allocation");
    KCHECK_EQ(a, 64, "first private index");
    KCHECK_EQ(ift_alloc(&t, &objs[2], nullptr, &b, false), 0, "public allocation");
    KCHECK_EQ(b, 128, "first public index");
    KCHECK(ift_lookup(&t, 64) == &objs[1], "lookup");
    ift_invalidate(&t, 64);
    KCHECK(ift_lookup(&t, 64) == nullptr, "invalidated index misses");
    KCHECK_EQ(ift_getnext_index(&t, 6), 128, "walk skips the invalidated index");
    ift_remove(&t, 64);
    ift_remove(&t, 128);
    ift_remove(&t, 6);
    KCHECK_EQ(t.ift_hiwat, 0, "empty table");
    KCHECK_EQ(getcpl(), level, "level restored");

    patricia_root* root = patricia_root_init(nullptr, true, 0, 0);
    KCHECK(root != nullptr, "allocated root");
    static named fxp = {{}, "fxp"}, fx = {{}, "fx"};
    named* both[] = {&fxp, &fx};
    for (named* n : both) {
        patricia_node_init_length(&n->node, strlen(n->name) + 1);
        KCHECK(patricia_add(root, &n->node), n->name);
    }
    KCHECK(patricia_name_match(root, 4, "fxp1") == &fxp.node, "fxp1 is an fxp");
    KCHECK(patricia_name_match(root, 3, "fxa") == &fx.node, "fxa is an fx");
    KCHECK(patricia_delete(root, &fxp.node), "delete");
    KCHECK(patricia_find_next(root, nullptr) == &fx.node, "one node left");
    patricia_delete(root, &fx.node);
    patricia_root_delete(root);
}
