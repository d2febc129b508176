// The ISA bus under a motherboard whose resource managers are real: hinted children (order,
// resources, flags, disabled ones), instance variables, attach lines, Plug and Play children
// choosing among candidate configurations and keeping their choice reserved, and the i8237
// DMA service against a register model (bounce buffers, 8- and 16-bit channels, the count).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "busdma_host.h"
#include "isa_fixture.h"
#include "dev/bus/hints.h"
#include "dev/isa/isa_compat.h"
#include "dev/isa/isavar.h"
#include "dev/bus/rman.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

extern driver_module_data isahint_mod;

namespace {

using namespace isat;

// A leaf driver "sio": takes its port range (and the interrupt) and logs what it saw.
std::vector<std::string> log;
int sio_probe(device* dev) {
    char line[96];
    snprintf(line, sizeof line, "probe %s port %d size %d irq %d drq %d", device_get_nameunit(dev),
             isa_get_port(dev), static_cast<int>(isa_get_ivar(dev, ISA_IVAR_PORTSIZE_0)), isa_get_irq(dev),
             isa_get_drq(dev));
    log.push_back(line);
    return 0;
}
int sio_attach(device* dev) {
    int rid = 0;
    resource* r = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
    log.push_back(std::string("attach ") + device_get_nameunit(dev) + (r != nullptr ? " got ports" : " no ports"));
    return 0;
}
int sio_detach(device* dev) {
    isa_child_info* idev = static_cast<isa_child_info*>(device_get_ivars(dev));
    resource_list_entry* e = resource_list_find(&idev->id_resources, SYS_RES_IOPORT, 0);
    if (e != nullptr && e->res != nullptr) return bus_release_resource(dev, SYS_RES_IOPORT, 0, e->res);
    return 0;
}
device_method sio_methods[] = {DEVMETHOD(device_probe, sio_probe), DEVMETHOD(device_attach, sio_attach),
                               DEVMETHOD(device_detach, sio_detach), DEVMETHOD_END};
driver sio_driver = {"sio", sio_methods, 1, nullptr, nullptr, 0};

config_resource r_int(const char* n, int v) {
    config_resource r{n, hint_type::Int, {}};
    r.u.intval = v;
    return r;
}
config_resource r_at(const char* bus) {
    config_resource r{"at", hint_type::String, {}};
    r.u.stringval = bus;
    return r;
}

config_resource sio0_res[] = {r_at("isa"), r_int("port", 0x3f8), r_int("irq", 4), r_int("flags", 0x90)};
config_resource sio1_res[] = {r_at("isa0"), r_int("port", 0x2f8), r_int("portsize", 8), r_int("irq", 3)};
config_resource sio2_res[] = {r_at("isa"), r_int("disabled", 1), r_int("port", 0x3e8), r_int("irq", 5)};
config_resource fdc0_res[] = {r_at("isa"), r_int("port", 0x3f0), r_int("drq", 2), r_int("sensitive", 1)};
config_resource atkbd_res[] = {r_at("isa"), r_int("irq", 1)};
config_resource other_res[] = {r_at("isa1"), r_int("port", 0x100)};
config_resource vga_res[] = {r_at("isa"), r_int("maddr", 0xa0000), r_int("msize", 0x20000)};
config_device table[] = {
    {"sio", 0, 4, sio0_res},  {"sio", 1, 4, sio1_res},  {"sio", 2, 3, sio2_res}, {"fdc", 0, 4, fdc0_res},
    {"atkbd", 0, 2, atkbd_res}, {"lpt", 0, 2, other_res}, {"vga", 0, 3, vga_res},
};

class IsaBus : public IsaWorld {
protected:
    config_device* saved_tab = devtab;
    int saved_count = devtab_count;
    long bus_mem = 0;

    static void SetUpTestSuite() { load_isa({&isahint_mod}); }
    void SetUp() override {
        devtab = table;
        devtab_count = static_cast<int>(std::size(table));
        bus_mem = M_BUS->ks_memuse;
        IsaWorld::SetUp();
        log.clear();
    }
    void TearDown() override {
        if (devclass_find_driver(devclass_find("isa"), "sio") != nullptr)
            EXPECT_EQ(devclass_delete_driver(devclass_find("isa"), &sio_driver), 0);
        IsaWorld::TearDown();
        devtab = saved_tab;
        devtab_count = saved_count;
    }
    std::vector<std::string> order() {
        std::vector<std::string> v;
        for (device* c : isa->children) v.push_back(device_get_nameunit(c));
        return v;
    }
};

TEST_F(IsaBus, HintsMakeChildrenInOrderWithTheirResources) {
    ASSERT_EQ(devclass_add_driver(devclass_find("isa"), &sio_driver), 0);
    bootverbose = 1;
    ASSERT_EQ(isa_probe_children(isa), 0);
    // "at isa0" before "at isa"; the sensitive floppy controller first; atkbd and isa1's not.
    EXPECT_EQ(order(), (std::vector<std::string>{"fdc0", "sio1", "sio0", "sio2", "vga0"}));
    EXPECT_EQ(log, (std::vector<std::string>{"probe sio1 port 760 size 8 irq 3 drq -1", "attach sio1 got ports",
                                             "probe sio0 port 1016 size 0 irq 4 drq -1", "attach sio0 got ports"}))
        << "the disabled sio2 is never probed; sio0's hint gives no size, its port is had alone";
    device* fdc = child("fdc0");
    EXPECT_EQ(isa_get_drq(fdc), 2);
    EXPECT_EQ(isa_get_irq(fdc), -1);
    EXPECT_EQ(isa_get_ivar(fdc, ISA_IVAR_PORTSIZE_1), 0u);
    EXPECT_EQ(isa_get_ivar(child("vga0"), ISA_IVAR_MSIZE_0), 0x20000u);
    EXPECT_EQ(device_get_flags(child("sio0")), 0x90u);
    EXPECT_FALSE(device_is_enabled(child("sio2")));
    std::string out = host::console_take();
    EXPECT_NE(out.find("sio1 at port 0x2f8-0x2ff irq 3 on isa0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sio0 at port 0x3f8 irq 4 flags 0x90 on isa0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sio2: not probed (disabled)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("fdc0 failed to probe at port 0x3f0 drq 2 on isa0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("vga0 failed to probe at iomem 0xa0000-0xbffff on isa0\n"), std::string::npos) << out;
    EXPECT_EQ(isa_running, 1);
}

TEST_F(IsaBus, InstanceVariablesAndResourceLimits) {
    ASSERT_EQ(isa_probe_children(isa), 0);
    device* d = child("sio0");
    uintptr_t v = 0;
    struct Case {
        int index;
        int write_error;
    } cases[] = {{ISA_IVAR_PORT_0, EINVAL}, {ISA_IVAR_DRQ_1, EINVAL}, {ISA_IVAR_VENDORID, 0},
                 {ISA_IVAR_COMPATID, 0},    {16, ENOENT},            {-1, ENOENT}};
    for (const Case& c : cases) EXPECT_EQ(BUS_WRITE_IVAR(isa, d, c.index, 7), c.write_error) << c.index;
    EXPECT_EQ(BUS_READ_IVAR(isa, d, 16, &v), ENOENT);
    EXPECT_EQ(isa_get_vendorid(d), 7u);
    EXPECT_EQ(isa_get_ivar(d, ISA_IVAR_PORT_1), static_cast<uintptr_t>(-1));
    EXPECT_EQ(isa_get_ivar(d, ISA_IVAR_PORTSIZE_1), 0u);

    struct Limit {
        int type, rid, error;
    } limits[] = {{SYS_RES_IOPORT, 49, 0}, {SYS_RES_IOPORT, 50, EINVAL}, {SYS_RES_MEMORY, 8, EINVAL},
                  {SYS_RES_IRQ, 1, 0},     {SYS_RES_IRQ, 2, EINVAL},     {SYS_RES_DRQ, -1, EINVAL},
                  {5, 0, EINVAL},          {0, 0, EINVAL}};
    for (const Limit& l : limits) EXPECT_EQ(bus_set_resource(d, l.type, l.rid, 0x500, 4), l.error) << l.type << l.rid;
    int rid = 60;
    EXPECT_EQ(bus_alloc_resource(d, SYS_RES_IOPORT, &rid, 0x600, 0x607, 8, 0), nullptr) << "rid past the limit";
    rid = 3;
    resource* r = bus_alloc_resource(d, SYS_RES_IOPORT, &rid, 0x600, 0x607, 8, 0);
    ASSERT_NE(r, nullptr) << "an explicit request is recorded first";
    u_long start = 0, count = 0;
    EXPECT_EQ(bus_get_resource(d, SYS_RES_IOPORT, 3, &start, nullptr), 0);
    EXPECT_EQ(bus_get_resource(d, SYS_RES_IOPORT, 3, nullptr, &count), 0);
    EXPECT_EQ(start, 0x600u);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(bus_alloc_resource(d, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, 0), nullptr) << "held already";
    bus_delete_resource(d, SYS_RES_IOPORT, 3);
    EXPECT_EQ(bus_get_resource(d, SYS_RES_IOPORT, 3, &start, &count), 0) << "a held range keeps its entry";
    EXPECT_EQ(bus_release_resource(d, SYS_RES_IOPORT, 3, r), 0);
    bus_delete_resource(d, SYS_RES_IOPORT, 3);
    EXPECT_EQ(bus_get_resource(d, SYS_RES_IOPORT, 3, &start, &count), ENOENT);
    EXPECT_EQ(haveseen_iobase(d, 0x2f8, 8), 0) << "nobody holds sio1's ports without a driver";
}

struct Configured {
    int calls = 0;
    int enabled = -1;
    isa_resource_config got{};
};
void record_config(void* arg, isa_resource_config* config, int enable) {
    auto* c = static_cast<Configured*>(arg);
    c->calls++;
    c->enabled = enable;
    c->got = *config;
}

isa_resource_config candidate(uint32_t irqmask, uint32_t port_lo, uint32_t port_hi, uint32_t align) {
    isa_resource_config c{};
    c.ic_nport = 1;
    c.ic_port[0] = {port_lo, port_hi, 8, align};
    c.ic_nirq = 1;
    c.ic_irqmask[0] = irqmask;
    return c;
}

TEST_F(IsaBus, PnpChildTakesTheFirstConfigurationThatFitsAndKeepsItReserved) {
    devtab_count = 0;
    resource* irq9 = rman_reserve_resource(&irqs, 9, 9, 1, 0, nullptr);
    resource* port200 = rman_reserve_resource(&ports, 0x200, 0x207, 8, 0, nullptr);
    device* card = BUS_ADD_CHILD(isa, ISA_ORDER_PNP, "sio", -1);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(BUS_WRITE_IVAR(isa, card, ISA_IVAR_VENDORID, 0x1234), 0);
    EXPECT_EQ(BUS_WRITE_IVAR(isa, card, ISA_IVAR_LOGICALID, 0x0105d041), 0);
    isa_resource_config later = candidate(1u << 5, 0x300, 0x3ff, 8), first = candidate(0x0600, 0x200, 0x2ff, 8);
    ASSERT_EQ(ISA_ADD_CONFIG(isa, card, 1, &later), 0);
    ASSERT_EQ(ISA_ADD_CONFIG(isa, card, 0, &first), 0) << "inserted before the higher priority";
    Configured cfg;
    ISA_SET_CONFIG_CALLBACK(isa, card, record_config, &cfg);
    ASSERT_EQ(isa_probe_children(isa), 0);
    EXPECT_EQ(cfg.calls, 2) << "disabled first, then configured";
    EXPECT_EQ(cfg.enabled, 1);
    EXPECT_EQ(cfg.got.ic_irqmask[0], 1u << 10) << "line 9 is taken";
    EXPECT_EQ(cfg.got.ic_port[0].ir_start, 0x208u) << "0x200 is taken; the next aligned start";
    EXPECT_EQ(cfg.got.ic_port[0].ir_end, 0x20fu);
    // Without a driver the choice stays reserved.
    EXPECT_EQ(rman_reserve_resource(&ports, 0x208, 0x20f, 8, 0, nullptr), nullptr);
    EXPECT_EQ(rman_reserve_resource(&irqs, 10, 10, 1, 0, nullptr), nullptr);

    isa_pnp_id ids[] = {{0x0501d041, "other"}, {0x0105d041, "the card"}, {0, nullptr}};
    isa_pnp_id none[] = {{0x0501d041, "other"}, {0, nullptr}};
    EXPECT_EQ(ISA_PNP_PROBE(isa, card, none), ENXIO);
    EXPECT_EQ(ISA_PNP_PROBE(isa, card, ids), 0);
    EXPECT_STREQ(device_get_desc(card), "the card");

    // A driver added later gets the child, which gives up and retakes its reservation.
    ASSERT_EQ(devclass_add_driver(devclass_find("isa"), &sio_driver), 0);
    EXPECT_EQ(device_get_state(card), DS_ATTACHED);
    EXPECT_EQ(log.back(), "attach sio0 got ports");
    EXPECT_EQ(rman_release_resource(irq9), 0);
    EXPECT_EQ(rman_release_resource(port200), 0);
}

TEST_F(IsaBus, PnpChildWithNoSatisfiableConfigurationIsDisabled) {
    devtab_count = 0;
    resource* a = rman_reserve_resource(&irqs, 9, 9, 1, 0, nullptr);
    resource* b = rman_reserve_resource(&irqs, 10, 10, 1, 0, nullptr);
    device* card = BUS_ADD_CHILD(isa, ISA_ORDER_PNP, "sio", -1);
    (void)BUS_WRITE_IVAR(isa, card, ISA_IVAR_VENDORID, 1);
    isa_resource_config c = candidate(0x0600, 0x200, 0x2ff, 0);  // alignment 0 steps by one port
    ASSERT_EQ(ISA_ADD_CONFIG(isa, card, 0, &c), 0);
    Configured cfg;
    ISA_SET_CONFIG_CALLBACK(isa, card, record_config, &cfg);
    ASSERT_EQ(isa_probe_children(isa), 0);
    EXPECT_EQ(cfg.enabled, 0);
    EXPECT_EQ(cfg.got.ic_nirq, 0) << "the zero configuration";
    EXPECT_FALSE(device_is_enabled(card));
    EXPECT_NE(host::console_take().find("sio0 can't assign resources\n"), std::string::npos);
    isa_pnp_id ids[] = {{1, "x"}, {0, nullptr}};
    EXPECT_EQ(ISA_PNP_PROBE(isa, card, ids), ENXIO) << "vendor 1, no matching id";
    EXPECT_EQ(rman_release_resource(a), 0);
    EXPECT_EQ(rman_release_resource(b), 0);
}

// An old-style driver: says its device has 32 ports and moves it to interrupt 10.
isa_compat_device seen{};
int lnc_probe(isa_compat_device* d) {
    if (d->id_iobase == 0x340) return 0;  // nothing answers there
    seen = *d;
    d->id_irq = 1u << 10;
    return 32;
}
int lnc_attach(isa_compat_device* d) {
    seen = *d;
    return 1;
}
isa_old_driver lnc_old = {lnc_probe, lnc_attach, "lnc", nullptr, 0};

TEST_F(IsaBus, OldStyleDriversSeeTheChildsResourcesAndChangeThem) {
    devtab_count = 0;
    ASSERT_EQ(isa_probe_children(isa), 0);
    device* lnc = BUS_ADD_CHILD(isa, ISA_ORDER_SPECULATIVE, "lnc", 0);
    device* pnp = BUS_ADD_CHILD(isa, ISA_ORDER_PNP, "lnc", 1);
    device* gone = BUS_ADD_CHILD(isa, ISA_ORDER_SPECULATIVE, "lnc", 2);
    ASSERT_EQ(bus_set_resource(lnc, SYS_RES_IOPORT, 0, 0x300, 16), 0);
    ASSERT_EQ(bus_set_resource(lnc, SYS_RES_IRQ, 0, 5, 1), 0);
    ASSERT_EQ(bus_set_resource(lnc, SYS_RES_DRQ, 0, 3, 1), 0);
    ASSERT_EQ(bus_set_resource(gone, SYS_RES_IOPORT, 0, 0x340, 16), 0);
    (void)BUS_WRITE_IVAR(isa, pnp, ISA_IVAR_VENDORID, 0x1234);
    driver lnc_driver;
    isa_compat_driver(&lnc_driver, &lnc_old);
    ASSERT_EQ(devclass_add_driver(devclass_find("isa"), &lnc_driver), 0);
    EXPECT_EQ(device_get_state(pnp), DS_NOTPRESENT) << "a Plug and Play child is not for old drivers";
    EXPECT_EQ(device_get_state(lnc), DS_ATTACHED);
    EXPECT_EQ(device_get_state(gone), DS_NOTPRESENT) << "a probe answering 0 leaves the child alone";
    EXPECT_EQ(seen.id_iobase, 0x300) << "attach sees the record again";
    EXPECT_EQ(seen.id_irq, 1u << 10) << "with the interrupt the probe chose";
    EXPECT_EQ(seen.id_drq, 3);
    EXPECT_EQ(seen.id_unit, 0);
    EXPECT_GE(seen.id_id, 2);
    u_long start = 0, count = 0;
    EXPECT_EQ(bus_get_resource(lnc, SYS_RES_IOPORT, 0, &start, &count), 0);
    EXPECT_EQ(count, 32u) << "the probe's size recorded";
    EXPECT_EQ(bus_get_resource(lnc, SYS_RES_IRQ, 0, &start, &count), 0);
    EXPECT_EQ(start, 10u);
    EXPECT_EQ(haveseen_iobase(pnp, 0x300, 32), 1) << "attached, it holds its ports";
    // Old drivers have no detach: the test gives back what the attach holds and unhooks it.
    auto* idev = static_cast<isa_child_info*>(device_get_ivars(lnc));
    for (resource_list_entry* e : idev->id_resources)
        if (e->res != nullptr) EXPECT_EQ(bus_release_resource(lnc, e->type, e->rid, e->res), 0);
    lnc->state = DS_NOTPRESENT;
    EXPECT_EQ(devclass_delete_driver(devclass_find("isa"), &lnc_driver), 0);
}

TEST_F(IsaBus, OldDriversCompiledInAreWrappedByTheFirstBusProbe) {
    devclass* dc = devclass_find("isa");
    EXPECT_EQ(devclass_find_driver(dc, "lnc"), nullptr) << "this system compiles none in";
    isa_old_driver* compiled_in[] = {&lnc_old, nullptr};
    isa_old_driver* const* saved = isa_old_drivers;
    isa_old_drivers = compiled_in;
    device* isa1 = device_add_child(nexus, "isa", 1);
    ASSERT_EQ(device_probe_and_attach(isa1), 0);
    driver* wrapped = devclass_find_driver(dc, "lnc");
    ASSERT_NE(wrapped, nullptr) << "the bus's probe wrapped it";
    EXPECT_EQ(wrapped->priv, &lnc_old);
    EXPECT_EQ(wrapped->softc, sizeof(isa_compat_device));
    isa_wrap_old_drivers();
    EXPECT_EQ(devclass_find_driver(dc, "lnc"), wrapped) << "a second bus does not wrap it again";
    isa_old_drivers = saved;
    EXPECT_EQ(device_delete_child(nexus, isa1), 0);
    isa_bus_device = isa;
    EXPECT_EQ(devclass_delete_driver(dc, wrapped), 0);
    free(wrapped, M_DEVBUF);
}

TEST_F(IsaBus, HaveseenIobaseLeavesTheChildsOwnRangesAlone) {
    devtab_count = 0;
    ASSERT_EQ(isa_probe_children(isa), 0);
    device* d = BUS_ADD_CHILD(isa, ISA_ORDER_SPECULATIVE, "lnc", 0);
    ASSERT_EQ(bus_set_resource(d, SYS_RES_IOPORT, 0, 0x300, 16), 0);
    ASSERT_EQ(bus_set_resource(d, SYS_RES_IOPORT, 1, 0x2f8, 8), 0);
    EXPECT_EQ(haveseen_iobase(d, 0x340, 16), 0);
    u_long start = 0, count = 0;
    EXPECT_EQ(bus_get_resource(d, SYS_RES_IOPORT, 1, &start, &count), 0) << "the child's second range stays";
    EXPECT_EQ(start, 0x2f8u);
    EXPECT_EQ(count, 8u);
    int rid = 1;
    resource* r = bus_alloc_resource(d, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(haveseen_iobase(d, 0x340, 16), 0) << "free ports are free while the child holds its rid 1";
    EXPECT_EQ(haveseen_iobase(d, 0x2f0, 16), 1) << "ports overlapping a held range are seen";
    EXPECT_EQ(bus_release_resource(d, SYS_RES_IOPORT, 1, r), 0);
}

// The DMA controllers' registers: writes recorded, the count register read back as the test
// sets it (low byte, then high).
struct DmaRegs {
    std::vector<std::pair<u_int, uint8_t>> writes;
    std::map<u_int, std::vector<uint8_t>> reads;
} *regs;
uint8_t dma_in(u_int port) {
    auto& q = regs->reads[port];
    if (q.empty()) return 0xff;
    uint8_t v = q.front();
    q.erase(q.begin());
    return v;
}
void dma_out(u_int port, uint8_t v) { regs->writes.emplace_back(port, v); }

class IsaDma : public ::testing::Test {
protected:
    DmaRegs r;
    void SetUp() override {
        regs = &r;
        isa_dma_ports = {dma_in, dma_out};
        host::dma_machine = {};
        host::console_take();
    }
    void TearDown() override {
        for (int c = 0; c < 8; c++) isa_dma_release(c);
        host::dma_machine.pages.clear();
        host::console_take();
    }
};

TEST_F(IsaDma, BufferAcrossA64KBlockGoesThroughTheBounceBufferAndReadsCopyBack) {
    // The caller's buffer: two pages whose physical frames straddle 0x30000.
    alignas(4096) static uint8_t buf[2 * 4096];
    auto va = reinterpret_cast<vm_offset_t>(buf);
    host::dma_machine.pages[va] = 0x2f000;
    host::dma_machine.pages[va + 4096] = 0x30000;
    caddr_t data = reinterpret_cast<caddr_t>(buf) + 4096 - 256;
    EXPECT_EQ(isa_dmarangecheck(data, 512, 2), 1);
    EXPECT_EQ(isa_dmarangecheck(data, 256, 2), 0) << "within one page";
    EXPECT_EQ(isa_dmarangecheck(data, 512, 6), 0) << "a 16-bit channel's block is 128 KB";
    isa_dmainit(2, 1024);
    ASSERT_EQ(isa_dma_acquire(2), 0);
    EXPECT_EQ(isa_dma_acquire(2), EBUSY);
    EXPECT_NE(host::console_take().find("isa_dma_acquire: channel 2 already in use\n"), std::string::npos);
    isa_dmastart(ISADMA_READ, data, 512, 2);
    // The bounce buffer came from contiguous memory: the first block handed out.
    uint8_t* bounce = nullptr;
    for (auto& [kva, pa] : host::dma_machine.pages)
        if (pa == 0x10000) bounce = reinterpret_cast<uint8_t*>(kva);
    ASSERT_NE(bounce, nullptr);
    std::vector<std::pair<u_int, uint8_t>> want = {{0x0b, 0x46}, {0x0c, 0},    {0x04, 0x00}, {0x04, 0x00},
                                                   {0x81, 0x01}, {0x05, 0xff}, {0x05, 0x01}, {0x0a, 2}};
    EXPECT_EQ(r.writes, want) << "single, device to memory, the bounce buffer at 0x10000, 512 bytes, unmasked";
    for (int i = 0; i < 512; i++) bounce[i] = static_cast<uint8_t>(i * 7);
    r.reads[0x05] = {0xff, 0xff, 0xff, 0xff};  // terminal count
    EXPECT_EQ(isa_dmastatus(2), 0);
    isa_dmadone(ISADMA_READ, data, 512, 2);
    EXPECT_EQ(r.writes.back(), std::make_pair(0x0au, uint8_t{2 | 4})) << "masked again";
    for (int i = 0; i < 512; i++) ASSERT_EQ(static_cast<uint8_t>(data[i]), static_cast<uint8_t>(i * 7)) << i;
    EXPECT_EQ(isa_dmastatus(2), -2);
    EXPECT_NE(host::console_take().find("chan 2 not busy\n"), std::string::npos);
}

TEST_F(IsaDma, WordChannelsProgramWordAddressesAndCounts) {
    alignas(4096) static uint8_t buf[4096];
    auto va = reinterpret_cast<vm_offset_t>(buf);
    host::dma_machine.pages[va] = 0x123000;
    ASSERT_EQ(isa_dma_acquire(5), 0);
    isa_dmastart(ISADMA_WRITE | ISADMA_RAW, reinterpret_cast<caddr_t>(buf), 1024, 5);
    std::vector<std::pair<u_int, uint8_t>> want = {
        {0xd6, 0x59}, {0xd8, 0}, {0xc4, 0x00}, {0xc4, 0x18}, {0x8b, 0x12}, {0xc6, 0xff}, {0xc6, 0x01}, {0xd4, 1}};
    EXPECT_EQ(r.writes, want) << "auto-initialising, memory to device, word address 0x91800, 512 words";
    r.reads[0xc6] = {0x10, 0x00, 0x0f, 0x00};  // the count moved between the two reads
    EXPECT_EQ(isa_dmastatus(5), 2 * 0x11);
    r.writes.clear();
    isa_dmadone(ISADMA_WRITE, reinterpret_cast<caddr_t>(buf), 1024, 5);
    EXPECT_TRUE(r.writes.empty()) << "an auto-initialising channel stays unmasked";
    EXPECT_EQ(isa_dmastatus(3), -1);
    EXPECT_NE(host::console_take().find("isa_dmastatus: channel 3 not active\n"), std::string::npos);
}

}  // namespace
}  // namespace rk
