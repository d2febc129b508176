// The device tree's bookkeeping: unit numbering, sibling order and deletion order, busy
// counts, suspend unwinding, and method dispatch through compiled tables and defaults.
#include "bus_fixture.h"

namespace rk::bustest {
namespace {

using Tree = BusTest;

// An operation of a unit case: add a "tu" device asking for a unit (>= -1), or delete the
// n-th device added so far.
struct UnitOp {
    bool del;
    int arg;
};
constexpr UnitOp add(int unit) { return {false, unit}; }
constexpr UnitOp del(int n) { return {true, n}; }

struct UnitCase {
    const char* name;
    std::vector<UnitOp> ops;
    std::vector<int> units;  // of the adds, in order
};

TEST_F(Tree, UnitTable) {
    const UnitCase cases[] = {
        {"wildcards fill from 0", {add(-1), add(-1), add(-1)}, {0, 1, 2}},
        {"wired first, wildcards fill the gaps", {add(2), add(-1), add(-1), add(-1)}, {2, 0, 1, 3}},
        {"a taken unit moves up", {add(1), add(1), add(1)}, {1, 2, 3}},
        {"a taken unit skips past others", {add(0), add(1), add(2), add(0)}, {0, 1, 2, 3}},
        {"a freed unit goes to the next wildcard", {add(-1), add(-1), add(-1), del(1), add(-1)}, {0, 1, 2, 1}},
        {"a freed unit can be wired again", {add(0), add(1), del(0), add(0)}, {0, 1, 0}},
    };
    devclass* tu = devclass_find("tu");
    for (const UnitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<device*> devs;
        std::vector<int> units;
        for (UnitOp op : c.ops) {
            if (op.del) {
                ASSERT_EQ(device_delete_child(bus_, devs[op.arg]), 0);
                devs[op.arg] = nullptr;
                continue;
            }
            device* d = device_add_child(bus_, "tu", op.arg);
            ASSERT_NE(d, nullptr);
            units.push_back(d->unit);
            EXPECT_EQ(device_get_nameunit(d), "tu" + std::to_string(d->unit));
            EXPECT_EQ(devclass_get_device(tu, d->unit), d);
            devs.push_back(d);
        }
        EXPECT_EQ(units, c.units);
        for (device* d : devs)
            if (d != nullptr) ASSERT_EQ(device_delete_child(bus_, d), 0);
    }
    EXPECT_EQ(host::console_take(), "");
}

TEST_F(Tree, TakenUnitReportedWhenVerbose) {
    bootverbose = 1;
    device* a = device_add_child(bus_, "tu", 3);
    device* b = device_add_child(bus_, "tu", 3);
    EXPECT_EQ(b->unit, 4);
    EXPECT_EQ(host::console_take(), "tu-: tu3 exists, using next available unit number\n");
    EXPECT_EQ(device_set_unit(b, 3), EBUSY);
    EXPECT_EQ(device_set_unit(b, 9), 0);
    EXPECT_EQ(devclass_get_device(b->dc, 9), b);
    EXPECT_EQ(devclass_get_device(b->dc, 4), nullptr);
    EXPECT_STREQ(device_get_nameunit(b), "tu9");
    switch_devices(a->dc, 3, 9);
    EXPECT_STREQ(device_get_nameunit(a), "tu9");
    EXPECT_STREQ(device_get_nameunit(b), "tu3");
    switch_devices(a->dc, 3, 5);
    EXPECT_EQ(host::console_take(), "switch_devices: cannot find sio5\n");
}

TEST_F(Tree, TableGrowsInStepsOfFourAndLookupsStayInBounds) {
    static int run;  // a fresh class on every repeat
    std::string name = "tgrow" + std::to_string(run++);
    int32_t before = M_BUS->ks_memuse;
    devclass* dc = devclass_create(name.c_str());
    device* d7 = device_add_child(bus_, dc->name, 7);
    EXPECT_EQ(devclass_get_maxunit(dc), 8);
    device* big = device_add_child(bus_, dc->name, 12345);
    EXPECT_EQ(devclass_get_maxunit(dc), 12348);
    EXPECT_EQ(device_get_nameunit(big), name + "12345");
    // Units below -1 have no meaning: the device is made without class.
    device* odd = device_add_child(bus_, dc->name, -5);
    EXPECT_EQ(odd->dc, nullptr);
    EXPECT_EQ(device_get_nameunit(odd), nullptr);
    for (int unit : {-1, 12348, 1 << 30, 6})
        EXPECT_EQ(devclass_get_device(dc, unit), nullptr) << unit;
    EXPECT_EQ(devclass_get_device(nullptr, 0), nullptr);
    EXPECT_EQ(devclass_get_softc(dc, 100000), nullptr);
    device** list = nullptr;
    int count = 0;
    ASSERT_EQ(devclass_get_devices(dc, &list, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(list[0], d7);
    EXPECT_EQ(list[1], big);
    free(list, M_TEMP);
    for (device* d : {d7, big, odd}) ASSERT_EQ(device_delete_child(bus_, d), 0);
    keep(M_BUS->ks_memuse - before);  // the class and its table stay
}

TEST_F(Tree, SiblingOrderAndDepthFirstDeletion) {
    add_drivers({&drv_ta, &drv_tbus});
    events.clear();
    device* c1 = device_add_child_ordered(bus_, 5, nullptr, -1);
    device* c2 = device_add_child_ordered(bus_, 0, nullptr, -1);
    device* c3 = device_add_child_ordered(bus_, 5, nullptr, -1);
    device* c4 = device_add_child_ordered(bus_, 1, "tbus", -1);
    device* g1 = device_add_child(c4, nullptr, -1);
    device* g2 = device_add_child(c4, nullptr, -1);
    device** list = nullptr;
    int count = 0;
    ASSERT_EQ(device_get_children(bus_, &list, &count), 0);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::vector<device*>(list, list + count), (std::vector<device*>{c2, c4, c1, c3}));
    free(list, M_TEMP);
    ASSERT_EQ(bus_generic_attach(bus_), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"attach ta0", "attach ta1", "attach ta2", "attach ta3",
                                                "attach ta4"}));
    EXPECT_EQ(host::console_take(),
              "ta0: <ta> on tbus0\ntbus1: <Test bus> on tbus0\nta1: <ta> on tbus1\n"
              "ta2: <ta> on tbus1\nta3: <ta> on tbus0\nta4: <ta> on tbus0\n");
    EXPECT_EQ((std::vector<int>{c2->unit, g1->unit, g2->unit, c1->unit, c3->unit}),
              (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(device_find_child(bus_, "ta", 1), nullptr) << "ta1 belongs to tbus1";
    EXPECT_EQ(device_find_child(c4, "ta", 1), g1);
    events.clear();
    ASSERT_EQ(device_delete_child(bus_, c4), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"detach ta1", "child_detached ta1", "detach ta2",
                                                "child_detached ta2", "child_detached tbus1"}));
}

TEST_F(Tree, BusyCountsReachTheRoot) {
    add_drivers({&drv_ta});
    device* d = device_add_child(bus_, "ta", -1);
    ASSERT_EQ(device_probe_and_attach(d), 0);
    EXPECT_PANIC(device_unbusy(d), "device_unbusy: called for non-busy device");
    device_busy(d);
    device_busy(d);
    for (device* x : {d, bus_, root_bus}) EXPECT_EQ(x->state, DS_BUSY);
    EXPECT_EQ(d->busy, 2);
    EXPECT_EQ(bus_->busy, 1);
    EXPECT_EQ(device_detach(d), EBUSY);
    EXPECT_EQ(bus_generic_detach(bus_), EBUSY);
    EXPECT_EQ(device_set_driver(d, nullptr), EBUSY);
    EXPECT_EQ(devclass_delete_driver(busclass_, &drv_ta), EBUSY);
    device_unbusy(d);
    EXPECT_EQ(bus_->state, DS_BUSY);
    device_unbusy(d);
    for (device* x : {d, bus_, root_bus}) EXPECT_EQ(x->state, DS_ATTACHED);
    device* idle = device_add_child(bus_, nullptr, -1);
    EXPECT_PANIC(device_busy(idle), "device_busy: called for unattached device");
    EXPECT_EQ(bus_->busy, 0);
}

TEST_F(Tree, SuspendFailureResumesTheEarlierChildren) {
    add_drivers({&drv_ta, &drv_tb, &drv_tc});
    scripts[&drv_tb].suspend = EIO;
    for (const char* n : {"ta", "tb", "tc"}) device_add_child(bus_, n, -1);
    ASSERT_EQ(bus_generic_attach(bus_), 0);
    events.clear();
    EXPECT_EQ(DEVICE_SUSPEND(bus_), EIO);
    EXPECT_EQ(events, (std::vector<std::string>{"suspend ta0", "suspend tb0", "resume ta0"}));
}

TEST_F(Tree, RootMethodsTookTheFirstSlots) {
    device_op_desc* first[] = {&device_shutdown_desc, &device_suspend_desc, &device_resume_desc,
                               &bus_print_child_desc, &bus_read_ivar_desc, &bus_write_ivar_desc,
                               &bus_setup_intr_desc};
    for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(first[i]->offset, i + 1) << first[i]->name;
    EXPECT_EQ(root_bus->desc, std::string("System root bus"));
}

int late_default(device*) { return 42; }
int late_impl(device*) { return 43; }
device_op_desc test_late_desc = {0, nullptr, reinterpret_cast<devop_t>(late_default), "test_late"};
device_op_desc test_dup_a_desc = {0, nullptr, nullptr, "test_dup"};
device_op_desc test_dup_b_desc = {0, nullptr, nullptr, "test_dup"};
device_method late_methods[] = {
    {&test_late_desc, reinterpret_cast<devop_t>(late_impl)},
    {&test_dup_a_desc, reinterpret_cast<devop_t>(late_impl)},
    {&test_dup_b_desc, reinterpret_cast<devop_t>(late_impl)},
    DEVMETHOD_END,
};
driver drv_tlate = {"tlate", late_methods, 0, nullptr, nullptr, 0};

TEST_F(Tree, DispatchFallsBackToDefaults) {
    add_drivers({&drv_ta});
    device* bare = device_add_child(bus_, nullptr, -1);  // null_ops
    device* d = device_add_child(bus_, "ta", -1);
    ASSERT_EQ(device_probe_and_attach(d), 0);
    uintptr_t v = 0;
    int rid = 0;
    // No default: ENXIO, or null for a pointer result.
    EXPECT_EQ(DEVICE_DETACH(bare), ENXIO);
    EXPECT_EQ(BUS_READ_IVAR(d, bare, 0, &v), ENXIO);
    EXPECT_EQ(PCI_READ_CONFIG(d, bare, 0, 4), uint32_t{ENXIO});
    EXPECT_EQ(BUS_ADD_CHILD(d, 0, "x", -1), nullptr);
    EXPECT_EQ(CARD_GET_TYPE(d, nullptr), ENXIO);
    // Defaults.
    EXPECT_EQ(DEVICE_SHUTDOWN(bare), 0);
    EXPECT_EQ(DEVICE_SUSPEND(d), 0) << "ta's suspend is its own";
    EXPECT_EQ(DEVICE_RESUME(bare), 0);
    EXPECT_EQ(BUS_ALLOC_RESOURCE(d, bare, SYS_RES_IRQ, &rid, 0, ~0ul, 1, 0), nullptr);
    // Wrappers: nothing above the root; the test bus passes interrupts to the root.
    EXPECT_EQ(bus_alloc_resource(root_bus, SYS_RES_IRQ, &rid, 0, ~0ul, 1, 0), nullptr);
    EXPECT_EQ(bus_setup_intr(root_bus, nullptr, 0, nullptr, nullptr, nullptr), EINVAL);
    EXPECT_EQ(bus_get_resource_start(d, SYS_RES_IOPORT, 0), 0u);
    EXPECT_EQ(bus_get_resource_count(root_bus, SYS_RES_IOPORT, 0), 0u);
    EXPECT_PANIC((void)bus_setup_intr(d, nullptr, 0, nullptr, nullptr, nullptr), "root_setup_intr");
    events.clear();
}

TEST_F(Tree, LateMethodsLieBeyondEarlierTables) {
    add_drivers({&drv_ta});
    device* d = device_add_child(bus_, "ta", -1);
    ASSERT_EQ(device_probe_and_attach(d), 0);
    add_drivers({&drv_tlate});
    EXPECT_GE(test_late_desc.offset, drv_ta.ops->count);
    EXPECT_EQ(test_dup_a_desc.offset, test_dup_b_desc.offset) << "one slot per name";
    EXPECT_NE(test_late_desc.offset, test_dup_a_desc.offset);
    EXPECT_EQ(devop_call<device_probe_t>(d->ops, &test_late_desc, d), 42);
    EXPECT_EQ(devop_call<device_probe_t>(drv_tlate.ops, &test_late_desc, d), 43);
    // A descriptor never registered has slot 0: error_method.
    device_op_desc never = {0, nullptr, nullptr, "test_never"};
    EXPECT_EQ(devop_call<device_probe_t>(d->ops, &never, d), ENXIO);
    // Removing the last driver that named them frees the registry entries.
    ASSERT_EQ(devclass_delete_driver(busclass_, &drv_tlate), 0);
    added_.pop_back();
    for (device_op_desc* desc : {&test_late_desc, &test_dup_a_desc, &test_dup_b_desc}) {
        EXPECT_EQ(desc->method, nullptr) << "none points at a freed entry";
        EXPECT_EQ(desc->refs, 0u);
    }
    EXPECT_EQ(drv_tlate.ops, nullptr);
}

TEST_F(Tree, SoftcAndDescriptionOwnership) {
    add_drivers({&drv_ta});
    device* d = device_add_child(bus_, "ta", -1);
    int mine = 0;
    device_set_softc(d, &mine);
    ASSERT_EQ(device_probe_and_attach(d), 0);
    EXPECT_EQ(d->softc, &mine) << "a supplied softc is kept";
    EXPECT_EQ(mine, 1);
    EXPECT_EQ(device_set_driver(d, &drv_tb), EBUSY);
    device_set_desc_copy(d, "copied");
    EXPECT_STREQ(device_get_desc(d), "copied");
    device_set_desc(d, "static");
    device_set_desc_copy(d, "again");
    ASSERT_EQ(device_detach(d), 0);
    EXPECT_EQ(d->softc, &mine);
    device_set_softc(d, nullptr);
    EXPECT_EQ(d->flags & DF_EXTERNALSOFTC, 0);
    EXPECT_EQ(device_set_devclass(d, "tb"), EINVAL);
    EXPECT_NE(host::console_take().find("device_set_devclass: device class already set\n"),
              std::string::npos);
}

}  // namespace
}  // namespace rk::bustest
