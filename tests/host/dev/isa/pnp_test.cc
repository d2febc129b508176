// ISA Plug and Play against model cards: isolation of two cards, their logical devices as
// ISA children with identifiers, descriptions and candidate configurations, the chosen
// configuration programmed into each card; the resource-data parser's cases; and crafted
// cards whose data lies about its lengths, overflows every table or never ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev/isa/pnpvar.h"
#include "host_shutdown.h"
#include "isa_fixture.h"
#include "pnp_model.h"

namespace rk {

extern driver_module_data pnp_mod;

namespace {

using namespace isat;
using namespace pnpmodel;

// A card driver: takes the logical devices whose ids it knows and their first port range.
std::vector<std::string> attached;
isa_pnp_id tpnp_ids[] = {{eisa("RKA0010"), nullptr}, {eisa("RKB0020"), nullptr}, {0, nullptr}};
int tpnp_probe(device* dev) { return ISA_PNP_PROBE(device_get_parent(dev), dev, tpnp_ids) == 0 ? 0 : ENXIO; }
int tpnp_attach(device* dev) {
    int rid = 0;
    resource* r = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, RF_ACTIVE);
    attached.push_back(std::string(device_get_nameunit(dev)) + (r != nullptr ? " got ports" : " no ports"));
    return 0;
}
int tpnp_detach(device*) { return 0; }  // the fixture gives back what attach took
device_method tpnp_methods[] = {DEVMETHOD(device_probe, tpnp_probe), DEVMETHOD(device_attach, tpnp_attach),
                                DEVMETHOD(device_detach, tpnp_detach), DEVMETHOD_END};
driver tpnp_driver = {"tpnp", tpnp_methods, 1, nullptr, nullptr, 0};

// Card A: an identifier string and two logical devices, the first with two dependent
// functions and common interrupt and DMA descriptors.
Bytes card_a_data() {
    return ident("Model Audio Card   ") + logical("RKA0010") + start_dep(0) + fixed_io(0x220, 16) + start_dep(1) +
           io(0x240, 0x280, 0x20, 16) + end_dep() + irq(0x0600) + dma(0x02) + logical("RKA0011") +
           compat("PNPB02F") + io(0x200, 0x20f, 8, 8) + end_tag();
}
// Card B: one logical device with its own description, memory and a fixed port range.
Bytes card_b_data() {
    return logical("RKB0020") + ident("Model Modem") + mem24(0x0d00, 0x0dc0, 0x4000, 0x40) + fixed_io(0x3e8, 8) +
           irq(1 << 4) + end_tag();
}

class Pnp : public IsaWorld {
protected:
    Bus model;
    long devbuf = 0, temp = 0;

    static void SetUpTestSuite() { load_isa({&pnp_mod}); }
    void SetUp() override {
        bus = &model;
        pnp_ports = {in8, out8};
        devbuf = M_DEVBUF->ks_memuse;
        temp = M_TEMP->ks_memuse;
        attached.clear();
        IsaWorld::SetUp();
    }
    void TearDown() override {
        if (devclass_find_driver(devclass_find("isa"), "tpnp") != nullptr)
            EXPECT_EQ(devclass_delete_driver(devclass_find("isa"), &tpnp_driver), 0);
        teardown_isa(true);
        EXPECT_EQ(M_DEVBUF->ks_memuse, devbuf) << "leak";
        EXPECT_EQ(M_TEMP->ks_memuse, temp) << "leak";
        pnp_ports = {};
        bus = nullptr;
    }
    std::vector<device*> pnp_children() {
        std::vector<device*> v;
        for (device* c : children())
            if (isa_get_vendorid(c) != 0) v.push_back(c);
        return v;
    }
    // A child standing for one logical device, made directly for the parser.
    device* bare_child(const char* logical_id) {
        device* d = BUS_ADD_CHILD(isa, ISA_ORDER_PNP, nullptr, -1);
        EXPECT_EQ(BUS_WRITE_IVAR(isa, d, ISA_IVAR_VENDORID, 1), 0);
        EXPECT_EQ(BUS_WRITE_IVAR(isa, d, ISA_IVAR_LOGICALID, eisa(logical_id)), 0);
        return d;
    }
    std::vector<isa_config_entry*> configs(device* d) {
        std::vector<isa_config_entry*> v;
        for (isa_config_entry* e : static_cast<isa_child_info*>(device_get_ivars(d))->id_configs) v.push_back(e);
        return v;
    }
};

TEST_F(Pnp, EisaForm) {
    EXPECT_STREQ(pnp_eisaformat(0x0006d041), "PNP0600");
    EXPECT_STREQ(pnp_eisaformat(0x0100561e), "GRV0001");
    EXPECT_EQ(eisa("PNPB02F"), 0x2fb0d041u) << "the model's builder agrees";
}

TEST_F(Pnp, IsolationOfTwoModelCards) {
    Card a(eisa("RKA1234"), 0x11111111, card_a_data()), b(eisa("RKB5678"), 0x22222222, card_b_data());
    model.cards = {&a, &b};
    resource* irq9 = rman_reserve_resource(&irqs, 9, 9, 1, 0, nullptr);
    resource* p220 = rman_reserve_resource(&ports, 0x220, 0x22f, 16, 0, nullptr);
    ASSERT_EQ(devclass_add_driver(devclass_find("isa"), &tpnp_driver), 0);
    bootverbose = 1;
    ASSERT_EQ(isa_probe_children(isa), 0);
    std::string out = host::console_take();
    EXPECT_NE(out.find("Trying Read_Port at 203\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Trying Read_Port at 243\n"), std::string::npos) << "found on the first port";

    // Both cards isolated, numbered 1 and 2, and back waiting for the key.
    EXPECT_EQ(std::set<int>({a.csn, b.csn}), std::set<int>({1, 2}));
    EXPECT_EQ(a.state, State::WaitForKey);
    EXPECT_EQ(b.state, State::WaitForKey);

    std::vector<device*> kids = pnp_children();
    ASSERT_EQ(kids.size(), 3u);
    struct Want {
        uint32_t vendor, serial, logical, compat;
        const char* desc;
    } want[] = {
        {eisa("RKA1234"), 0x11111111, eisa("RKA0010"), 0, "Model Audio Card"},
        {eisa("RKA1234"), 0x11111111, eisa("RKA0011"), eisa("PNPB02F"), "Model Audio Card"},
        {eisa("RKB5678"), 0x22222222, eisa("RKB0020"), 0, "Model Modem"},
    };
    for (const Want& w : want) {
        device* d = nullptr;
        for (device* k : kids)
            if (isa_get_logicalid(k) == w.logical) d = k;
        ASSERT_NE(d, nullptr) << pnp_eisaformat(w.logical);
        EXPECT_EQ(isa_get_vendorid(d), w.vendor);
        EXPECT_EQ(isa_get_ivar(d, ISA_IVAR_SERIAL), w.serial);
        EXPECT_EQ(isa_get_ivar(d, ISA_IVAR_COMPATID), w.compat);
        EXPECT_STREQ(device_get_desc(d), w.desc);
    }

    // Card A's first device: 0x220 is taken, so its second function at 0x240; line 9 is taken.
    EXPECT_EQ(a.reg(0, PNP_IO_BASE), 0x02);
    EXPECT_EQ(a.reg(0, PNP_IO_BASE + 1), 0x40);
    EXPECT_EQ(a.reg(0, PNP_IRQ_LEVEL), 10);
    EXPECT_EQ(a.reg(0, PNP_IRQ_LEVEL + 1), 2);
    EXPECT_EQ(a.reg(0, PNP_DMA_CHANNEL), 1);
    EXPECT_EQ(a.reg(0, PNP_DMA_CHANNEL + 1), PNP_DMA_NONE);
    EXPECT_EQ(a.reg(0, PNP_ACTIVATE), 1);
    // Its second device has no driver: configured and active, and its ports stay reserved.
    EXPECT_EQ(a.reg(1, PNP_IO_BASE + 1), 0x00);
    EXPECT_EQ(a.reg(1, PNP_IO_BASE), 0x02);
    EXPECT_EQ(a.reg(1, PNP_ACTIVATE), 1);
    EXPECT_EQ(rman_reserve_resource(&ports, 0x200, 0x207, 8, 0, nullptr), nullptr);
    // Card B: memory at 0xd0000 in 256-byte units, its fixed ports, line 4.
    EXPECT_EQ(b.reg(0, PNP_MEM_BASE), 0x0d);
    EXPECT_EQ(b.reg(0, PNP_MEM_BASE + 1), 0x00);
    EXPECT_EQ(b.reg(0, PNP_MEM_BASE + 3), 0x00);
    EXPECT_EQ(b.reg(0, PNP_MEM_BASE + 4), 0x40);
    EXPECT_EQ(b.reg(0, PNP_IO_BASE), 0x03);
    EXPECT_EQ(b.reg(0, PNP_IO_BASE + 1), 0xe8);
    EXPECT_EQ(b.reg(0, PNP_IRQ_LEVEL), 4);
    EXPECT_EQ(b.reg(0, PNP_ACTIVATE), 1);

    EXPECT_EQ(attached.size(), 2u);
    for (const std::string& s : attached) EXPECT_NE(s.find("got ports"), std::string::npos) << s;
    EXPECT_EQ(rman_release_resource(irq9), 0);
    EXPECT_EQ(rman_release_resource(p220), 0);
}

// Whatever the other device answers on a port, 0xff as if nothing were there or a byte of its
// own, the card is looked for on the next one.
TEST_F(Pnp, ABusyReadPortMovesOnToTheNext) {
    for (uint8_t answer : {uint8_t{0xff}, uint8_t{0xf0}}) {
        SCOPED_TRACE(static_cast<int>(answer));
        Card b(eisa("RKB5678"), 0x22222222, card_b_data());
        model = Bus{};
        model.cards = {&b};
        model.busy_ports = {{0x203, answer}, {0x243, answer}};
        bootverbose = 1;
        (void)host::console_take();
        ASSERT_EQ(isa_probe_children(isa), 0);
        std::string out = host::console_take();
        EXPECT_NE(out.find("Trying Read_Port at 243\nTrying Read_Port at 283\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Trying Read_Port at 2c3\n"), std::string::npos) << out;
        EXPECT_EQ(pnp_children().size(), 1u);
        EXPECT_EQ(b.csn, 1);
        teardown_isa(true);
        IsaWorld::SetUp();
    }
}

TEST_F(Pnp, TheQuirkTableWritesItsRegisterOnTheMatchingCard) {
    Card grv(eisa("GRV0001"), 3, logical("GRV0002") + fixed_io(0x300, 8) + end_tag());
    Card other(eisa("RKB5678"), 4, logical("GRV0002") + fixed_io(0x310, 8) + end_tag());
    model.cards = {&grv, &other};
    ASSERT_EQ(isa_probe_children(isa), 0);
    EXPECT_EQ(grv.reg(0, 0xf2), 0xff);
    EXPECT_EQ(other.reg(0, 0xf2), 0) << "only the vendor the row names";
}

TEST_F(Pnp, NoCardsNoChildrenNoFuss) {
    bootverbose = 1;
    ASSERT_EQ(isa_probe_children(isa), 0);
    std::string out = host::console_take();
    EXPECT_NE(out.find("Trying Read_Port at 3c3\n"), std::string::npos) << "every port tried";
    EXPECT_EQ(out.find("failed to report"), std::string::npos) << out;
    EXPECT_EQ(out.find("malformed"), std::string::npos) << out;
    EXPECT_TRUE(children().empty());
}

// What the search waits: a card's round costs the key wait and its 72 bits (500 us each); a
// round in which no card drives a 1 within the first seven bits ends there, on every port, and
// the search goes on to the next port until one finds a card.
TEST_F(Pnp, ASilentRoundEndsAfterSevenBits) {
    constexpr long long kSilent = 1000 + 7 * 500, kCard = 1000 + 72 * 500;
    Card a(eisa("RKA1234"), 0x11111111, card_a_data()), b(eisa("RKB5678"), 0x22222222, card_b_data());
    struct Case {
        const char* what;
        std::vector<Card*> cards;
        std::map<u_int, uint8_t> busy;
        long long waited_us;
        size_t children;
    } cases[] = {
        {"no card: eight silent ports", {}, {}, 8 * kSilent, 0},
        {"no card, two busy ports and six silent ones", {}, {{0x203, 0xf0}, {0x243, 0xf0}}, 8 * kSilent, 0},
        {"two cards on the first port", {&a, &b}, {}, 2 * kCard + kSilent, 3},
        {"one card behind two busy ports", {&b}, {{0x203, 0xf0}, {0x243, 0xf0}}, 2 * kSilent + kCard + kSilent, 1},
        {"one card behind a port that reads 0xff", {&b}, {{0x203, 0xff}}, kSilent + kCard + kSilent, 1},
        {"one card behind the seven ports before the last", {&b},
         {{0x203, 0xf0}, {0x243, 0xff}, {0x283, 0xf0}, {0x2c3, 0xff}, {0x303, 0xf0}, {0x343, 0xf0}, {0x383, 0xf0}},
         7 * kSilent + kCard + kSilent, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model = Bus{};
        model.cards = c.cards;
        model.busy_ports = c.busy;
        for (Card* card : c.cards) card->state = State::WaitForKey;
        long long before = host::delay_total_usec;
        ASSERT_EQ(isa_probe_children(isa), 0);
        EXPECT_EQ(host::delay_total_usec - before, c.waited_us);
        EXPECT_EQ(pnp_children().size(), c.children);
        teardown_isa(true);
        IsaWorld::SetUp();
    }
}

// Vendor identifiers whose first 1 bit comes late: "P" as the first letter drives only the
// seventh bit, so the shortened round still finds it, also after losing the first round to a
// card with an earlier 1. An identifier without a first letter (bits 0-6 all 0) is no card's.
TEST_F(Pnp, TheSeventhBitIsStillRead) {
    Card p(eisa("PAA0001"), 1, logical("PAA0010") + fixed_io(0x300, 8) + end_tag());
    Card at(eisa("@PA0002"), 2, logical("RKA0020") + fixed_io(0x310, 8) + end_tag());
    Card none(eisa("@AA0003"), 3, logical("RKA0030") + fixed_io(0x320, 8) + end_tag());
    model.cards = {&p, &none, &at};
    ASSERT_EQ(isa_probe_children(isa), 0);
    std::set<uint32_t> found;
    for (device* d : pnp_children()) found.insert(isa_get_vendorid(d));
    EXPECT_EQ(found, std::set<uint32_t>({eisa("PAA0001"), eisa("@PA0002")}));
    EXPECT_EQ(std::set<int>({p.csn, at.csn}), std::set<int>({1, 2}));
    EXPECT_EQ(none.csn, 0);
}

TEST_F(Pnp, DependentFunctionsCarryTheCommonEntriesAfterTheirOwn) {
    device* d = bare_child("RKC0001");
    Bytes data = start_dep(0) + fixed_io(0x3f8, 8) + start_dep(1) + io(0x2e8, 0x2f8, 8, 8) + end_dep() + irq(0x0018) +
                 end_tag();
    pnp_parse_resources(d, data.data(), static_cast<int>(data.size()));
    std::vector<isa_config_entry*> c = configs(d);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0]->ice_priority, 0);
    EXPECT_EQ(c[1]->ice_priority, 1);
    const isa_range want0 = {0x3f8, 0x3ff, 8, 1}, want1 = {0x2e8, 0x2ff, 8, 8};
    EXPECT_EQ(memcmp(&c[0]->ice_config.ic_port[0], &want0, sizeof want0), 0) << "fixed 0x3f8, 8 ports";
    EXPECT_EQ(memcmp(&c[1]->ice_config.ic_port[0], &want1, sizeof want1), 0);
    for (isa_config_entry* e : c) {
        EXPECT_EQ(e->ice_config.ic_nport, 1);
        EXPECT_EQ(e->ice_config.ic_nirq, 1);
        EXPECT_EQ(e->ice_config.ic_irqmask[0], 0x18u);
    }
}

TEST_F(Pnp, ParserTable) {
    struct Case {
        const char* what;
        Bytes data;
        size_t nconfigs;
        int nmem, nport, nirq;
        const char* message;  // expected on the console (with bootverbose), or ""
    } cases[] = {
        {"24-bit memory, alignment 0", mem24(0x0c80, 0x0c80, 0, 0x20) + end_tag(), 1, 1, 0, 0,
         "RKC0001: adding memory range 0xc8000-0xc9fff, size=0x2000, align=0x10000"},
        {"a third interrupt ends the parse", irq(1) + irq(2) + irq(4) + fixed_io(0x300, 4) + end_tag(), 1, 0, 0, 2,
         "too many irqs"},
        {"a third DMA channel", dma(1) + dma(2) + dma(4) + end_tag(), 1, 0, 0, 0, "too many drqs"},
        {"an empty 32-bit range is skipped", mem32(0x100000, 0x100000, 0x1000, 0) + end_tag(), 1, 0, 0, 0,
         "skipping empty range"},
        {"an unknown small tag", small(0xe, {1, 2}) + fixed_io(0x300, 4) + end_tag(), 1, 0, 1, 0,
         "unexpected small tag 14"},
        {"an unknown large tag", large(0x7f, {1, 2, 3}) + fixed_io(0x300, 4) + end_tag(), 1, 0, 1, 0,
         "unexpected large tag 127"},
        {"data past the end tag is not read", end_tag() + fixed_io(0x300, 4), 1, 0, 0, 0, "end config"},
    };
    bootverbose = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device* d = bare_child("RKC0001");
        pnp_parse_resources(d, c.data.data(), static_cast<int>(c.data.size()));
        std::vector<isa_config_entry*> got = configs(d);
        ASSERT_EQ(got.size(), c.nconfigs);
        EXPECT_EQ(got[0]->ice_config.ic_nmem, c.nmem);
        EXPECT_EQ(got[0]->ice_config.ic_nport, c.nport);
        EXPECT_EQ(got[0]->ice_config.ic_nirq, c.nirq);
        std::string out = host::console_take();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST_F(Pnp, EnablingWithoutMemoryZeroesTheMemoryDescriptorsAndLeavesDmaUnassigned) {
    Card a(eisa("RKA1234"), 1, Bytes{});
    a.state = State::WaitForKey;
    model.cards = {&a};
    a.csn = 3;
    for (int i = 0; i < 4; i++) a.regs[{2, PNP_MEM_BASE + 8 * i}] = 0x77;
    isa_resource_config cfg{};
    cfg.ic_nport = 1;
    cfg.ic_port[0] = {0x300, 0x307, 8, 8};
    cfg.ic_nirq = 1;
    cfg.ic_irqmask[0] = 1 << 5;
    pnp_set_config_arg arg = {3, 2};
    pnp_set_config(&arg, &cfg, 1);
    for (int i = 0; i < 4; i++)
        for (int r : {0, 1, 3, 4}) EXPECT_EQ(a.reg(2, PNP_MEM_BASE + 8 * i + r), 0) << i << " " << r;
    EXPECT_EQ(a.reg(2, PNP_IO_BASE), 0x03);
    EXPECT_EQ(a.reg(2, PNP_IO_BASE + 2), 0) << "descriptor 1 unassigned";
    EXPECT_EQ(a.reg(2, PNP_IRQ_LEVEL), 5);
    EXPECT_EQ(a.reg(2, PNP_IRQ_LEVEL + 2), 0);
    EXPECT_EQ(a.reg(2, PNP_DMA_CHANNEL), PNP_DMA_NONE);
    EXPECT_EQ(a.reg(2, PNP_DMA_CHANNEL + 1), PNP_DMA_NONE);
    EXPECT_EQ(a.reg(2, PNP_ACTIVATE), 1);
    EXPECT_EQ(a.state, State::WaitForKey);
    pnp_set_config(&arg, &cfg, 0);
    EXPECT_EQ(a.reg(2, PNP_ACTIVATE), 0);
    // An assignment the card's 24-bit, 256-byte memory registers cannot hold is refused, not a panic.
    cfg.ic_nmem = 1;
    cfg.ic_mem[0] = {0xd0010, 0xd100f, 0x1000, 1};
    pnp_set_config(&arg, &cfg, 1);
    EXPECT_NE(host::console_take().find("pnp_set_config: bogus memory assignment"), std::string::npos);
    EXPECT_EQ(a.reg(2, PNP_MEM_BASE), 0);
}

// Crafted cards: each goes through isolation and the probe pass; none may crash, hang or
// leak, and each is also parsed from a buffer of exactly its size so a read past it is an
// AddressSanitizer report.
TEST_F(Pnp, CraftedCardsCannotCrashTheBoot) {
    Bytes nine_deps, many_ports, merge_overflow;
    for (int i = 0; i < 9; i++) nine_deps = nine_deps + start_dep(i) + fixed_io(static_cast<uint16_t>(0x300 + 8 * i), 8);
    for (int i = 0; i < 51; i++) many_ports = many_ports + fixed_io(static_cast<uint16_t>(0x400 + 4 * i), 4);
    merge_overflow = irq(1 << 3) + irq(1 << 4) + start_dep(0) + irq(1 << 5) + end_dep();
    struct Case {
        const char* what;
        Bytes data;
        size_t children;
        const char* message;
        size_t isolated = ~size_t{0};  // children after isolation, when not the same
        const char* isolated_message = nullptr;
    } cases[] = {
        {"an identifier string longer than the data", logical("RKX0001") + Bytes{0x82, 0x00, 0x10, 'a'}, 1, "", 0,
         "PnP device failed to report resource data"},
        {"a logical-device tag without an id", small(PNP_TAG_LOGICAL_DEVICE_ID, {1, 2}) + end_tag(), 0,
         "malformed resources"},
        {"an end tag before any device", end_tag(), 0, "malformed resources"},
        {"a port descriptor shorter than its fields", logical("RKX0001") + small(PNP_TAG_IO_RANGE, {1, 2, 3}) + end_tag(),
         1, ""},
        {"a memory descriptor shorter than its fields", logical("RKX0001") + large(PNP_TAG_MEMORY32_RANGE, {0, 1}) +
         end_tag(), 1, ""},
        {"nine dependent functions", logical("RKX0001") + nine_deps + end_dep() + end_tag(), 1,
         "too many dependant configs (8)"},
        {"51 port ranges", logical("RKX0001") + many_ports + end_tag(), 1, "too many ports"},
        {"base and dependent interrupts overflow", logical("RKX0001") + merge_overflow + end_tag(), 1,
         "too many irq ranges"},
        {"memory wrapping past 4 GB", logical("RKX0001") + mem32(0xfffff000, 0xfffff000, 0, 0x2000) + end_tag(), 1,
         "can't assign resources"},
        {"memory anywhere, alignment 1", logical("RKX0001") + mem32(0, 0xffffffff, 1, 0x1000) + end_tag(), 1, ""},
        {"a 24-bit range at an odd base", logical("RKX0001") + mem24(0xd001, 0xd0ff, 1, 0x10) + end_tag(), 1, ""},
        {"an identifier string of 300 bytes", logical("RKX0001") + ident(std::string(300, 'x')) + end_tag(), 1, ""},
        {"a start-dependent tag with no priority", logical("RKX0001") + start_dep(-1) + fixed_io(0x300, 8) +
         end_dep() + end_tag(), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly sized: any read past the data is caught.
        auto* exact = static_cast<uint8_t*>(::malloc(c.data.size()));
        memcpy(exact, c.data.data(), c.data.size());
        pnp_id id = {eisa("RKX9999"), 7, 0};
        pnp_create_devices(isa, &id, 1, exact, static_cast<int>(c.data.size()));
        ::free(exact);
        EXPECT_EQ(pnp_children().size(), c.children);
        std::string out = host::console_take();
        if (c.message[0] != '\0' && strcmp(c.message, "can't assign resources") != 0)
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        teardown_isa(true);
        IsaWorld::SetUp();

        // The same card isolated and probed.
        Card card(eisa("RKX9999"), 7, c.data);
        model = Bus{};
        model.cards = {&card};
        ASSERT_EQ(isa_probe_children(isa), 0);
        out = host::console_take();
        EXPECT_EQ(pnp_children().size(), c.isolated != ~size_t{0} ? c.isolated : c.children);
        EXPECT_NE(out.find(c.isolated_message != nullptr ? c.isolated_message : c.message), std::string::npos) << out;
        for (device* d : pnp_children())
            EXPECT_EQ(card.reg(0, PNP_ACTIVATE), device_is_enabled(d) && !configs(d).empty() ? 1 : 0);
        teardown_isa(true);
        IsaWorld::SetUp();
    }
}

TEST_F(Pnp, ACardWhoseDataNeverEndsOrStopsIsLeftBehind) {
    Card endless(eisa("RKE0001"), 1, Bytes{});
    endless.endless = true;
    model.cards = {&endless};
    ASSERT_EQ(isa_probe_children(isa), 0);
    EXPECT_TRUE(pnp_children().empty()) << "the read gives up at its bound";
    EXPECT_EQ(endless.state, State::WaitForKey);
    teardown_isa(true);
    IsaWorld::SetUp();

    Card stalls(eisa("RKS0001"), 2, card_b_data());
    stalls.stall_after = 5;
    model = Bus{};
    model.cards = {&stalls};
    ASSERT_EQ(isa_probe_children(isa), 0);
    EXPECT_NE(host::console_take().find("PnP device failed to report resource data\n"), std::string::npos);
    EXPECT_TRUE(pnp_children().empty());
}

}  // namespace
}  // namespace rk
