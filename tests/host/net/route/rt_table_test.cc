// Route tables: creation and deletion requests, names and ids, logical routers, interface
// bindings, destruction, and lookups that chain through table next hops.
#include <gtest/gtest.h>

#include <string>

#include "rt_fixture.h"
#include "chassis/crv_failover.h"

namespace rk::rtt {
namespace {

class Tables : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
    }
};

rt_table_req treq(int op, int af, u_int id, const char* name = nullptr) {
    rt_table_req q = {};
    q.op = op;
    q.af = af;
    q.id = id;
    q.name = name;
    q.namelen = name != nullptr ? static_cast<u_int>(strlen(name) + 1) : 0;
    q.lrname = "null";
    q.lrnamelen = 5;
    q.options = q.fam_arg1 = 1;
    return q;
}

TEST_F(Tables, StartupTableIsDefaultOfLogicalRouterNull) {
    rtb* t = dflt();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rt_table_default[AF], t);
    EXPECT_STREQ(t->rtb_name, "default");
    EXPECT_STREQ(t->rtb_lrname, "null");
    ASSERT_NE(t->rtb_table_nh, nullptr);
    EXPECT_EQ(t->rtb_table_nh->rnh_index, 1);  // family 2's reserved table next hop
    EXPECT_EQ(t->rtb_table_nh->rnh_refcnt, 1u);
    // Permanent next hops of family 2's table 0 take 5 to 12, by slot.
    EXPECT_EQ(t->rtb_perm[RTB_PERM_MULTICAST]->rnh_index, 5);
    EXPECT_EQ(t->rtb_perm[RTB_PERM_REJECT2]->rnh_index, 12);
    auto* l = static_cast<lr*>(ift_lookup(&lrtable, 0));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->lr_default[AF], t);
    // The table is backed by ".local." unit 0 with a family of its family.
    iff* f = local_family(t);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_rtbid, 0);
}

TEST_F(Tables, RequestErrors) {
    rtb* out;
    struct Case {
        rt_table_req q;
        int err;
    } cases[] = {
        {treq(RTM_OP_ADD, 0, RTB_ID_BYNAME, "x"), EINVAL},
        {treq(RTM_OP_ADD, 46, RTB_ID_BYNAME, "x"), EINVAL},
        {treq(RTM_OP_ADD, 5, RTB_ID_BYNAME, "x"), EPROTONOSUPPORT},
        {treq(RTM_OP_ADD, AF, 5, "five"), EDESTADDRREQ},  // only the backup takes ids
        {treq(RTM_OP_ADD, AF, RTB_ID_BYNAME, ""), EDESTADDRREQ},
        {treq(RTM_OP_ADD, AF, RTB_ID_BYNAME, "default"), EEXIST},
        {treq(RTM_OP_ADD, AF, 0, "other"), EEXIST},
        {treq(RTM_OP_CHANGE, AF, 77), ENOENT},
        {treq(RTM_OP_CHANGE, AF, 0), EOPNOTSUPP},
        {treq(RTM_OP_DELETE, AF, 77), ENOENT},
        {treq(RTM_OP_DELETE, AF, 0), EPERM},  // IPv4's table 0 lasts for the life of the system
        {treq(RTM_OP_DELETE, AF, RTB_ID_BYNAME, "default"), EPERM},
        {treq(RTM_OP_GET, AF, 77), ENOENT},
        {treq(7, AF, 0), EOPNOTSUPP},
    };
    for (auto& c : cases) EXPECT_EQ(rt_table_request(c.q, &out), c.err) << c.q.op << " " << c.q.af << " " << c.q.id;
    EXPECT_EQ(rt_table_lookup(AF, 0), dflt());
    EXPECT_NE(ift_lookup(&lrtable, 0), nullptr);
    rt_table_req q = treq(RTM_OP_ADD, AF, RTB_ID_BYNAME, "badkey");
    q.keyoff = 17;
    EXPECT_EQ(rt_table_request(q, &out), EINVAL);
    q.keyoff = -3;
    EXPECT_EQ(rt_table_request(q, &out), EINVAL);
    q.keyoff = 0;
    q.lrid = 255;
    EXPECT_EQ(rt_table_request(q, &out), EDESTADDRREQ);
    // A missing table is no error with bit 0 of flags B.
    q = treq(RTM_OP_CHANGE, AF, 77);
    q.flags_b = 1;
    EXPECT_EQ(rt_table_request(q, &out), 0);
    q.op = RTM_OP_GET;
    EXPECT_EQ(rt_table_request(q, &out), 0);
    EXPECT_EQ(out, nullptr);
    // A failing family create operation leaves nothing behind.
    create_error = ENOMEM;
    EXPECT_EQ(rt_table_request(treq(RTM_OP_ADD, AF, RTB_ID_BYNAME, "fails"), &out), ENOMEM);
    create_error = 0;
    EXPECT_EQ(rt_table_name_find(AF, 0, "fails"), nullptr);
}

// A table add that finds the allocator refusing (a full table took the kernel's memory) is
// the daemon's ENOMEM and leaves nothing behind; it never stops the system.
TEST_F(Tables, AddWithoutMemoryIsRefused) {
    for (malloc_type* type : {M_IFFAMILY, M_RTNEXTHOP}) {
        SCOPED_TRACE(type->ks_shortdesc);
        int32_t limit = type->ks_limit;
        type->ks_limit = type->ks_memuse;
        rtb* out = nullptr;
        EXPECT_EQ(rt_table_request(treq(RTM_OP_ADD, AF, RTB_ID_BYNAME, "nomem"), &out), ENOMEM);
        type->ks_limit = limit;
        EXPECT_EQ(rt_table_name_find(AF, 0, "nomem"), nullptr);
        EXPECT_EQ(rt_table_request(treq(RTM_OP_ADD, AF, RTB_ID_BYNAME, "nomem"), &out), 0) << "with memory back";
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(rt_table_request(treq(RTM_OP_DELETE, AF, out->rtb_id), &out), 0);
    }
}

TEST_F(Tables, NamesGiveTheSameIdInEveryFamily) {
    rt_table_register(28, tf_table_op);
    rtb* a = table_add("shared");
    ASSERT_NE(a, nullptr);
    EXPECT_GE(a->rtb_id, 2);  // id 1 is held back in the name index
    rt_table_req q = treq(RTM_OP_ADD, 28, RTB_ID_BYNAME, "shared");
    rtb* b;
    ASSERT_EQ(rt_table_request(q, &b), 0);
    EXPECT_EQ(b->rtb_id, a->rtb_id);
    // Get next by name and by id.
    rtb* out;
    q = treq(RTM_OP_GETNEXT, AF, RTB_ID_BYNAME);
    ASSERT_EQ(rt_table_request(q, &out), 0);
    EXPECT_STREQ(out->rtb_name, "default");
    q = treq(RTM_OP_GETNEXT, AF, RTB_ID_BYNAME, "default");
    ASSERT_EQ(rt_table_request(q, &out), 0);
    EXPECT_STREQ(out->rtb_name, "shared");
    q = treq(RTM_OP_GETNEXT, AF, 0);
    ASSERT_EQ(rt_table_request(q, &out), 0);
    EXPECT_EQ(out, a);
    // The ".local." unit stays while the second family's table lives.
    u_int id = a->rtb_id;
    EXPECT_EQ(table_delete(a), 0);
    ifl* l = ifl_find(&ifd_local, id);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(iff_find(l, AF), nullptr);
    EXPECT_NE(iff_find(l, 28), nullptr);
    q = treq(RTM_OP_DELETE, 28, id);
    ASSERT_EQ(rt_table_request(q, &out), 0);
    EXPECT_EQ(ifl_find(&ifd_local, id), nullptr);
    // The name's id is free again.
    rtb* c = table_add("other-name");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->rtb_id, id);
    EXPECT_EQ(table_delete(c), 0);
}

TEST_F(Tables, DefaultMovesAndLogicalRouterGoes) {
    rt_table_req q = treq(RTM_OP_ADD, AF, RTB_ID_BYNAME, "lr7-a");
    q.lrid = 7;
    q.lrname = "seven";
    q.lrnamelen = 6;
    rtb *a, *b;
    ASSERT_EQ(rt_table_request(q, &a), 0);
    q.name = "lr7-b";
    ASSERT_EQ(rt_table_request(q, &b), 0);
    auto* l = static_cast<lr*>(ift_lookup(&lrtable, 7));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->lr_references, 2u);
    EXPECT_EQ(l->lr_default[AF], a->rtb_id < b->rtb_id ? a : b);
    EXPECT_STREQ(a->rtb_lrname, "seven");
    rtb* first = a->rtb_id < b->rtb_id ? a : b;
    rtb* second = first == a ? b : a;
    EXPECT_EQ(table_delete(first), 0);
    EXPECT_EQ(l->lr_default[AF], second);
    EXPECT_EQ(table_delete(second), 0);
    EXPECT_EQ(ift_lookup(&lrtable, 7), nullptr);
}

TEST_F(Tables, DeletingTheFamilyDefaultMovesIt) {
    rtb* saved = rt_table_default[AF];
    rtb* a = table_add("next-default");
    ASSERT_NE(a, nullptr);
    // Pretend the default table is the one deleted: the next live table by id takes over.
    rt_table_default[AF] = a;
    rtb* b = table_add("after-default");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(table_delete(a), 0);
    EXPECT_EQ(rt_table_default[AF], b);
    rt_table_default[AF] = saved;
    EXPECT_EQ(table_delete(b), 0);
}

TEST_F(Tables, BoundTableIsFreedByTheLastUnbind) {
    recording(true);
    rtb* t = table_add("bound");
    ASSERT_NE(t, nullptr);
    u_int ifl = units[1]->ifl_index;
    rtb* out;
    u_int next;
    ASSERT_EQ(rt_table_if_request(RTM_OP_ADD, AF, ifl, t->rtb_id, nullptr, &out), 0);
    EXPECT_EQ(t->rtb_refs, 1u);
    ASSERT_EQ(rt_table_if_request(RTM_OP_GET, AF, ifl, 0, nullptr, &out), 0);
    EXPECT_EQ(out, t);
    ASSERT_EQ(rt_table_if_request(RTM_OP_GETNEXT, AF, 0, 0, &next, &out), 0);
    EXPECT_EQ(next, ifl);
    // Rebinding to the same table reports 2.
    ASSERT_EQ(rt_table_if_request(RTM_OP_CHANGE, AF, ifl, t->rtb_id, nullptr, &out), 0);
    EXPECT_EQ(t->rtb_refs, 1u);
    events.clear();
    EXPECT_EQ(table_delete(t), 0);
    EXPECT_TRUE(t->rtb_flags & RTBF_DELETED);
    EXPECT_EQ(events_of(t), (std::vector<std::string>{"rtb 2", "ifs:change 4"}));
    // A deleted table takes no new bindings.
    EXPECT_EQ(rt_table_if_request(RTM_OP_ADD, AF, units[2]->ifl_index, t->rtb_id, nullptr, &out), EDESTADDRREQ);
    events.clear();
    ASSERT_EQ(rt_table_if_request(RTM_OP_DELETE, AF, ifl, 0, nullptr, &out), 0);
    EXPECT_EQ(events_of(t), (std::vector<std::string>{"ifrtb 3", "rtb 3", "ifs:detach 4"}));
    EXPECT_EQ(rt_table_if_request(RTM_OP_GET, AF, ifl, 0, nullptr, &out), ENOENT);
    EXPECT_EQ(rt_table_name_find(AF, 0, "bound"), nullptr);
    recording(false);
}

TEST_F(Tables, BindingErrors) {
    rtb* out;
    EXPECT_EQ(rt_table_if_request(RTM_OP_ADD, 0, 1, 0, nullptr, &out), ENOPROTOOPT);
    EXPECT_EQ(rt_table_if_request(RTM_OP_ADD, 46, 1, 0, nullptr, &out), ENOPROTOOPT);
    EXPECT_EQ(rt_table_if_request(RTM_OP_ADD, AF, units[0]->ifl_index, 999, nullptr, &out), EDESTADDRREQ);
    EXPECT_EQ(rt_table_if_request(RTM_OP_ADD, AF, units[0]->ifl_index, RTB_ID_BYNAME, nullptr, &out), EDESTADDRREQ);
    EXPECT_EQ(rt_table_if_request(RTM_OP_ADD, AF, 4000, 0, nullptr, &out), ENOENT);
    EXPECT_EQ(rt_table_if_request(RTM_OP_GET, AF, 4000, 0, nullptr, &out), ENOENT);
    EXPECT_EQ(rt_table_if_request(9, AF, 4000, 0, nullptr, &out), 0);
}

// Destroying a table deletes its permanent routes, and each deletion asks whether the
// (already dying) table can be freed: it must be freed exactly once.
TEST_F(Tables, FreeDoesNotReenterThroughRouteDeletion) {
    recording(true);
    rtb* t = table_add("with-perm-routes", RTB_ID_BYNAME, 3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rtb_routes, 4);
    events.clear();
    EXPECT_EQ(table_delete(t), 0);
    int deletes = 0, detaches = 0;
    for (const auto& e : events) {
        if (e.obj != t) continue;
        deletes += e.what == "rtb" && e.op == RTM_OP_DELETE;
        detaches += e.what == "ifs:detach";
    }
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(detaches, 1);
    EXPECT_EQ(rt_table_name_find(AF, 0, "with-perm-routes"), nullptr);
    recording(false);
}

TEST_F(Tables, TableWithRoutesIsFreedWhenItsLastRouteGoes) {
    rtb* t = table_add("drains");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(ifroute_add(t, 0x0a000000, 24, RTTYPE_IFDEST, 0), nullptr);
    ASSERT_EQ(route_req(t, RTM_OP_ADD, 0x0b000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    EXPECT_EQ(table_delete(t), 0);
    EXPECT_TRUE(t->rtb_flags & RTBF_DELETED);
    ASSERT_EQ(route_req(t, RTM_OP_DELETE, 0x0b000000, 8), 0);
    EXPECT_NE(rt_table_name_find(AF, 0, "drains"), nullptr);
    rt_delete(t, rn_find(t, 24, key4(0x0a000000).data(), 0, 0, 0, 0));
    EXPECT_EQ(rt_table_name_find(AF, 0, "drains"), nullptr);
}

// Table next hops chain lookups into other tables; a loop of them must end.
TEST_F(Tables, LookupFollowsTableNextHopsAndStopsOnLoops) {
    rtb* a = table_add("chain-a");
    rtb* b = table_add("chain-b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a->rtb_table_nh, nullptr);
    auto k = key4(0x0c000000);
    rt* ra = rt_add(a, 8, k.data(), 0, RTTYPE_USER, 0, 0, b->rtb_table_nh, nullptr);
    ASSERT_NE(ra, nullptr);
    rt* rb = rt_add(b, 8, k.data(), 0, RTTYPE_USER, 0, 0, b->rtb_perm[RTB_PERM_DISCARD], nullptr);
    ASSERT_NE(rb, nullptr);
    rnh* nh;
    EXPECT_EQ(lookup(a, 0x0c010203, &nh), rb);
    EXPECT_EQ(nh, b->rtb_perm[RTB_PERM_DISCARD]);
    // b's route now leads back into a.
    rt* rb2 = rt_change(b, rb, a->rtb_table_nh);
    ASSERT_NE(rb2, nullptr);
    rts_rt_ifstate_detach(rb, 0);
    rt_free(rb);
    EXPECT_NE(lookup(a, 0x0c010203, &nh), nullptr);
    EXPECT_EQ(nh, nullptr);
    rt_delete(a, ra);
    rt_delete(b, rb2);
    // A deleted table's next hop is dead: lookups through it stop there.
    rt* rc = rt_add(a, 8, k.data(), 0, RTTYPE_USER, 0, 0, b->rtb_table_nh, nullptr);
    ASSERT_NE(rc, nullptr);
    rnh* bnh = b->rtb_table_nh;
    EXPECT_EQ(table_delete(b), 0);
    EXPECT_EQ(bnh->rnh_flags, RNHF_TRANSIT | RNHF_DEAD | RNHF_NOREF_FREE);
    EXPECT_EQ(lookup(a, 0x0c010203, &nh), rc);
    EXPECT_EQ(nh, bnh);
    EXPECT_EQ(nh->rnh_type, RNH_DISCARD);
    rt_delete(a, rc);
    EXPECT_EQ(table_delete(a), 0);
}

// A packet that arrives while a table is being created sees the default table, not a
// table without a tree.
TEST_F(Tables, TableUnderConstructionIsInvisibleToLookups) {
    static rt* seen;
    static bool ran;
    during_create = [](rtb* t) {
        ran = true;
        seen = lookup(t, 0x01020304);
    };
    rtb* t = table_add("under-construction");
    during_create = nullptr;
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen, dflt()->rtb_head->rn_rt);
    EXPECT_EQ(table_delete(t), 0);
}

TEST_F(Tables, WalkVisitsTablesFromTheDefaultUp) {
    rtb* a = table_add("walk-a");
    ASSERT_NE(a, nullptr);
    static std::vector<u_int> ids;
    ids.clear();
    route_table_walk([](void*, int, rtb* t) { ids.push_back(t->rtb_id); return 0; }, AF, nullptr);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids.front(), 0u);
    EXPECT_EQ(ids.back(), a->rtb_id);
    EXPECT_EQ(route_table_walk([](void*, int, rtb*) { return 7; }, AF, nullptr), 7);
    EXPECT_EQ(table_delete(a), 0);
}

// A table next-hop index another next hop holds: the table's own next hop is made last, so
// the add used to make and report the table and its ".local." unit, then take them down again
// and answer ENOMEM. It is refused first, and nothing is made or reported.
TEST_F(Tables, ATableNextHopIndexInUseIsRefusedBeforeAnythingIsMade) {
    u_int taken = 0;
    for (u_int i = 1; i < 256 && taken == 0; i++)
        if (ift_taken(&rnhtable, i)) taken = i;
    ASSERT_NE(taken, 0u);
    void* holder = ift_lookup(&rnhtable, taken);
    recording(true);
    rt_table_req q = treq(RTM_OP_ADD, AF, RTB_ID_BYNAME, "nh-busy");
    q.table_nh_index = taken;
    rtb* out = nullptr;
    EXPECT_EQ(rt_table_request(q, &out), EBUSY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(rt_table_name_find(AF, 0, "nh-busy"), nullptr);
    EXPECT_TRUE(events.empty()) << events.size() << " reports, the first " << events.front().what;
    EXPECT_EQ(ift_lookup(&rnhtable, taken), holder);
    recording(false);
    // A free index is the table's.
    u_int free_index = taken + 1;
    while (ift_taken(&rnhtable, free_index)) free_index++;
    q.table_nh_index = free_index;
    ASSERT_EQ(rt_table_request(q, &out), 0);
    ASSERT_NE(out->rtb_table_nh, nullptr);
    EXPECT_EQ(out->rtb_table_nh->rnh_index, free_index);
    EXPECT_EQ(table_delete(out), 0);
}

// Table 0's permanent next hops have fixed indexes, which a replication client that has not
// read their deletes still holds: the table made again meanwhile is refused and leaves
// nothing, and is made once the client lets the indexes go.
TEST_F(Tables, TableZeroMadeAgainWhileItsIndexesAreHeld) {
    constexpr int af = 33;
    rt_table_register(af, tf_table_op);
    rtb* out = nullptr;
    ASSERT_EQ(rt_table_request(treq(RTM_OP_ADD, af, 0, "default"), &out), 0);
    u_int first_perm = out->rtb_perm[RTB_PERM_MULTICAST]->rnh_index;
    rts_ifs_client* c = nullptr;
    replication_hold(&c);
    ASSERT_EQ(rt_table_request(treq(RTM_OP_DELETE, af, 0), &out), 0);
    ASSERT_EQ(rt_table_lookup(af, 0), nullptr);
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(rt_table_request(treq(RTM_OP_ADD, af, 0, "default"), &out), EBUSY);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(rt_table_lookup(af, 0), nullptr);
        EXPECT_EQ(rt_table_default[af], nullptr);
        ifl* l = ifl_find(&ifd_local, 0);
        EXPECT_EQ(l != nullptr ? iff_find(l, af) : nullptr, nullptr);
    }
    rts_ifstate_client_close(c);
    ASSERT_EQ(rt_table_request(treq(RTM_OP_ADD, af, 0, "default"), &out), 0);
    EXPECT_EQ(out->rtb_perm[RTB_PERM_MULTICAST]->rnh_index, first_perm);
    EXPECT_EQ(rt_table_request(treq(RTM_OP_DELETE, af, 0), &out), 0);
}

// A replicating backup creates tables at the master's ids and indexes: the table id, the
// permanent next hops by slot and the ".local." unit come from the request.
TEST_F(Tables, BackupTakesTheMastersIndexes) {
    alignas(4) uint8_t buf[4 + 4 + 9 * 12] = {};
    auto* info = reinterpret_cast<if_info*>(buf);
    if_obj_entry e[9];
    for (uint32_t i = 0; i < 8; i++) e[i] = {6, i, 600 + i};
    e[8] = {1, 8, 700};
    ASSERT_EQ(if_info_obj_index(info, 9, e, 0), 4 + 9 * 12);
    rtcb cb = {};
    cb.rtcb_type = 1;
    cb.rtcb_master_indexes = 1;
    rts_set_current_request(&cb);
    crv_failover_state = 1;
    rt_table_req q = treq(RTM_OP_ADD, AF, 5, "from-master");
    q.objinfo = info;
    q.req = &cb;
    rtb* t = nullptr;
    int err = rt_table_request(q, &t);
    crv_failover_state = 0;
    rts_set_current_request(nullptr);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(t->rtb_id, 5);
    EXPECT_EQ(t->rtb_perm[RTB_PERM_MULTICAST]->rnh_index, 600);  // slot 0
    EXPECT_EQ(t->rtb_perm[RTB_PERM_REJECT2]->rnh_index, 607);    // slot 7
    ifl* l = ifl_find(&ifd_local, 5);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->ifl_index, 700);
    EXPECT_EQ(cb.rtcb_addi, nullptr);  // the array was published only while the request ran
    // A public next hop made without a master index on the backup is still made, and logged.
    host::console_take();
    crv_failover_state = 1;
    rnh* nh = rnh_alloc(sizeof(rnh));
    rnh* priv = rnh_alloc2(sizeof(rnh), 0, 1);
    crv_failover_state = 0;
    ASSERT_NE(nh, nullptr);
    ASSERT_NE(priv, nullptr);
    std::string logged = host::console_take();
    EXPECT_NE(logged.find("rnh_alloc2: nhindex 0 for public nexthop unexpected"), std::string::npos);
    EXPECT_EQ(logged.find("nexthop unexpected", logged.find("unexpected") + 1), std::string::npos);
    rnh_free(nh);
    rnh_free(priv);
    EXPECT_EQ(table_delete(t), 0);
}

}  // namespace
}  // namespace rk::rtt
