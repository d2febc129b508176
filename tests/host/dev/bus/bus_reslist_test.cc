// A bus's resource list over the bus methods: its own child's default request is filled from
// the entry and goes to the bus's parent; a grandchild's request passes through unchanged.
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "dev/bus/rman.h"

namespace rk {
namespace {

std::vector<std::string> calls;
resource given = {};
int release_error = 0;

resource* par_alloc(device*, device* c, int type, int* rid, u_long start, u_long end, u_long count, u_int) {
    char line[96];
    snprintf(line, sizeof line, "alloc %s type %d rid %d %#lx-%#lx count %lu", device_get_nameunit(c), type, *rid,
             start, end, count);
    calls.push_back(line);
    given.r_start = static_cast<uint32_t>(start);
    given.r_end = static_cast<uint32_t>(start + count - 1);
    return &given;
}
int par_release(device*, device* c, int type, int rid, resource*) {
    calls.push_back(std::string("release ") + device_get_nameunit(c) + " rid " + std::to_string(rid));
    return release_error;
}
int par_probe(device*) { return 0; }

device_method par_methods[] = {
    DEVMETHOD(device_probe, par_probe),
    DEVMETHOD(device_attach, bus_generic_attach),
    DEVMETHOD(device_detach, bus_generic_detach),
    DEVMETHOD(bus_alloc_resource, par_alloc),
    DEVMETHOD(bus_release_resource, par_release),
    DEVMETHOD_END,
};
driver drv_par = {"tbus", par_methods, 1, nullptr, nullptr, 0};

class BusResourceList : public ::testing::Test {
protected:
    device *par = nullptr, *bus = nullptr, *child = nullptr, *grandchild = nullptr;
    resource_list rl;
    long memuse = 0;
    void SetUp() override {
        memuse = M_BUS->ks_memuse;
        ASSERT_EQ(devclass_add_driver(root_devclass, &drv_par), 0);
        par = device_add_child(root_bus, "tbus", -1);
        ASSERT_EQ(device_probe_and_attach(par), 0);
        bus = device_add_child(par, "ta", -1);
        child = device_add_child(bus, "tb", 3);
        grandchild = device_add_child(child, "tc", -1);
        resource_list_init(&rl);
        resource_list_add(&rl, SYS_RES_IOPORT, 0, 0x3f8, 0x3ff, 8);
        calls.clear();
        release_error = 0;
        host::console_take();
    }
    void TearDown() override {
        resource_list_free(&rl);
        EXPECT_EQ(device_delete_child(root_bus, par), 0);
        EXPECT_EQ(devclass_delete_driver(root_devclass, &drv_par), 0);
        EXPECT_EQ(M_BUS->ks_memuse, memuse) << "leak";
        host::console_take();
    }
};

TEST_F(BusResourceList, AChildsDefaultRequestIsFilledFromItsEntry) {
    int rid = 0;
    resource* r = resource_list_alloc(&rl, bus, child, SYS_RES_IOPORT, &rid, 0,
                                      ~0ul, 1, 0);
    ASSERT_EQ(r, &given);
    EXPECT_EQ(calls, std::vector<std::string>{"alloc tb3 type 4 rid 0 0x3f8-0x3ff count 8"});
    EXPECT_EQ(resource_list_find(&rl, SYS_RES_IOPORT, 0)->res, r);
    rid = 7;
    EXPECT_EQ(resource_list_alloc(&rl, bus, child, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, 0), nullptr) << "no entry";

    release_error = EBUSY;
    EXPECT_EQ(resource_list_release(&rl, bus, child, SYS_RES_IOPORT, 0, r), EBUSY);
    EXPECT_EQ(resource_list_find(&rl, SYS_RES_IOPORT, 0)->res, r) << "the parent's error keeps it held";
    release_error = 0;
    EXPECT_EQ(resource_list_release(&rl, bus, child, SYS_RES_IOPORT, 0, r), 0);
    EXPECT_EQ(resource_list_find(&rl, SYS_RES_IOPORT, 0)->res, nullptr);
    EXPECT_EQ(calls.back(), "release tb3 rid 0");
}

TEST_F(BusResourceList, AGrandchildsRequestPassesThroughUnchanged) {
    int rid = 0;
    resource* r = resource_list_alloc(&rl, bus, grandchild, SYS_RES_IOPORT, &rid, 0,
                                      ~0ul, 1, 0);
    ASSERT_EQ(r, &given);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("alloc tc", 0), 0u) << calls[0];
    EXPECT_NE(calls[0].find("0-0xffffffff count 1"), std::string::npos) << calls[0];
    EXPECT_EQ(resource_list_find(&rl, SYS_RES_IOPORT, 0)->res, nullptr) << "the list is the bus's own children's";
    EXPECT_EQ(resource_list_release(&rl, bus, grandchild, SYS_RES_IOPORT, 0, r), 0);
    EXPECT_EQ(calls.back().rfind("release tc", 0), 0u);
}

}  // namespace
}  // namespace rk
