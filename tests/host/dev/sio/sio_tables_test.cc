// The serial driver's tables: the Plug and Play ids in their compressed form, the PCI modem
// cards, where a PCI port's unit moves, and the input buffer's size for a line speed.
#include <gtest/gtest.h>

#include <set>

#include "dev/isa/isavar.h"
#include "dev/sio/siovar.h"

namespace rk {

namespace {

TEST(SioTables, PnpIdsAreCompressedEisaIds) {
    int n = 0, described = 0;
    std::set<uint32_t> seen;
    for (const isa_pnp_id* p = sio_ids; p->ip_id != 0; p++) {
        n++;
        if (p->ip_desc != nullptr) described++;
        EXPECT_TRUE(seen.insert(p->ip_id).second) << std::hex << p->ip_id << " twice";
    }
    EXPECT_EQ(n, 70);
    EXPECT_EQ(described, 5) << "only the five generic PNP ids have a description";
    // Letters five bits each from '@', then the hex digits, little-endian.
    EXPECT_EQ(sio_ids[0].ip_id, 0x0005d041u) << "PNP0500";
    EXPECT_STREQ(sio_ids[0].ip_desc, "Standard PC COM port");
    EXPECT_EQ(sio_ids[1].ip_id, 0x0105d041u) << "PNP0501";
    EXPECT_TRUE(seen.count(0x04007256u)) << "USR0004";
    EXPECT_TRUE(seen.count(0x01a0896au)) << "ZTIA001";
    EXPECT_TRUE(seen.count(0xf015f435u)) << "MOT15F0: hex letters in the product number";
}

TEST(SioTables, PciModemCards) {
    const char* desc = nullptr;
    EXPECT_EQ(sio_pci_rid(0x100812b9, &desc), 0x10);
    EXPECT_STREQ(desc, "3COM PCI FaxModem");
    EXPECT_EQ(sio_pci_rid(0x048011c1, &desc), 0x14);
    EXPECT_STREQ(desc, "ActionTec 56k FAX PCI Modem");
    desc = "untouched";
    for (uint32_t other : {0u, 0xffffffffu, 0x100812b8u, 0x12b91008u, 0x00021b36u})
        EXPECT_EQ(sio_pci_rid(other, &desc), -1) << std::hex << other;
    EXPECT_STREQ(desc, "untouched") << "an unknown card leaves the description alone";
}

std::set<int> taken_units;
bool taken(int unit) { return taken_units.count(unit) != 0; }

TEST(SioTables, PciUnitMovesPastTheHintedPorts) {
    struct {
        int unit, hinted;
        std::set<int> taken;
        int want;
        const char* what;
    } cases[] = {
        {0, 2, {1}, 2, "unit 0 of two hinted ports goes to the first unit after them"},
        {1, 2, {0, 2, 3}, 4, "past the taken units"},
        {2, 2, {0, 1}, 2, "a unit past the hinted ones stays"},
        {5, 0, {}, 5, "no hinted port: it stays"},
        {0, 4, {1, 2, 3, 4}, 5, "four hinted, unit 4 taken"},
        {0, SIO_MAX_UNITS, {}, -1, "every unit hinted: nowhere to go"},
    };
    for (const auto& c : cases) {
        taken_units = c.taken;
        EXPECT_EQ(sio_pci_unit(c.unit, c.hinted, taken), c.want) << c.what;
    }
    taken_units.clear();
    for (int u = 3; u < SIO_MAX_UNITS; u++) taken_units.insert(u);
    EXPECT_EQ(sio_pci_unit(0, 3, taken), -1) << "every unit past the hinted ones taken";
}

TEST(SioTables, InputBufferHoldsFourTicks) {
    struct {
        int speed, hz, want;
    } cases[] = {
        {0, 100, 128},       {50, 100, 128},     {9600, 100, 128},   {19200, 100, 128},
        {38400, 100, 256},   {57600, 100, 256},  {115200, 100, 512}, {115200, 1000, 128},
        {115200, 10, 8192},  {9600, 10, 512},    {3200, 100, 128},   {32000, 100, 128},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sio_ibufsize(c.speed, c.hz), c.want) << c.speed << " bit/s at hz " << c.hz;
}

}  // namespace

}  // namespace rk
