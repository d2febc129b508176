// Configuration mechanisms against a fake port space: what each access writes to which port,
// the accesses refused, and the detection of mechanism 1, mechanism 2 and none.
#include <gtest/gtest.h>

#include "pci_fake.h"

namespace rk {
namespace {

using pcifake::Machine;
using pcifake::PortWrite;

class CfgReg : public ::testing::Test {
protected:
    void SetUp() override {
        m_.add(0, 0, 0, 0x8086, 0x1237, PCIC_BRIDGE, PCIS_BRIDGE_HOST);
        Machine::put(m_.fns[{0, 0, 0}], 0x40, 0x12345678, 4);
        pcifake::use(&m_);
    }
    Machine m_;
};

TEST_F(CfgReg, DetectsEachMechanismOrNone) {
    EXPECT_EQ(pci_cfgopen(), 1);
    EXPECT_EQ(pci_devmax, 32);
    m_.mech = 2;
    EXPECT_EQ(pci_cfgopen(), 2);
    EXPECT_EQ(pci_devmax, 16);
    EXPECT_EQ(pci_cfgread_bsf(0, 0, 0, PCIR_DEVVENDOR, 4), 0x12378086u) << "mechanism 2 reads the same space";
    m_.mech = 0;
    EXPECT_EQ(pci_cfgopen(), 0);
    EXPECT_EQ(pci_devmax, 0);
    EXPECT_EQ(pci_cfgread_bsf(0, 0, 0, PCIR_DEVVENDOR, 4), PCI_CFG_REFUSED);
    // A bus without plausible device (class code with reserved bits) is no mechanism either.
    m_.mech = 1;
    m_.fns[{0, 0, 0}].cfg[PCIR_CLASS] = 0xff;
    EXPECT_EQ(pci_cfgopen(), 0);
}

TEST_F(CfgReg, Mechanism1SelectsThenDisables) {
    ASSERT_EQ(pci_cfgopen(), 1);
    m_.writes.clear();
    EXPECT_EQ(pci_cfgread_bsf(3, 5, 2, 0x42, 2), 0xffffu) << "absent";
    EXPECT_EQ(m_.writes, (std::vector<PortWrite>{{0xcf8, 0x80000000u | 3 << 16 | 5 << 11 | 2 << 8 | 0x40, 4},
                                                 {0xcf8, 0, 4}}));
    EXPECT_EQ(pci_cfgread_bsf(0, 0, 0, 0x41, 1), 0x56u);
    EXPECT_EQ(pci_cfgread_bsf(0, 0, 0, 0x42, 2), 0x1234u);
    m_.writes.clear();
    pci_cfgwrite_bsf(0, 0, 0, 0x43, 0xab, 1);
    EXPECT_EQ(m_.writes, (std::vector<PortWrite>{{0xcf8, 0x80000040u, 4}, {0xcff, 0xab, 1}, {0xcf8, 0, 4}}));
    EXPECT_EQ(pci_cfgread_bsf(0, 0, 0, 0x40, 4), 0xab345678u);
}

TEST_F(CfgReg, Mechanism2SelectsThenDisables) {
    m_.mech = 2;
    ASSERT_EQ(pci_cfgopen(), 2);
    m_.writes.clear();
    pci_cfgwrite_bsf(4, 7, 3, 0x44, 0xbeef, 2);
    EXPECT_EQ(m_.writes, (std::vector<PortWrite>{{0xcf8, 0xf6, 1}, {0xcfa, 4, 1}, {0xc744, 0xbeef, 2},
                                                 {0xcf8, 0, 1}, {0xcfa, 0, 1}}));
}

TEST_F(CfgReg, RefusesOutOfRangeAndMisalignedAccesses) {
    struct Case {
        unsigned bus, slot, func;
        int reg, bytes, mech;
        const char* what;
    } cases[] = {
        {0, 0, 0, 0x03, 2, 1, "a 16-bit read of register 3"},
        {0, 0, 0, 0x02, 4, 1, "a 32-bit read of register 2"},
        {0, 0, 0, 0x00, 3, 1, "3 bytes"},
        {0, 0, 0, 0x00, 8, 1, "8 bytes"},
        {0, 0, 0, 0x00, 0, 1, "0 bytes"},
        {0, 0, 0, 0x100, 1, 1, "register 256"},
        {0, 0, 0, -4, 4, 1, "a negative register"},
        {256, 0, 0, 0, 4, 1, "bus 256"},
        {0, 32, 0, 0, 4, 1, "slot 32 with mechanism 1"},
        {0, 16, 0, 0, 4, 2, "slot 16 with mechanism 2"},
        {0, 0, 8, 0, 4, 1, "function 8"},
    };
    for (const Case& c : cases) {
        m_.mech = c.mech;
        ASSERT_EQ(pci_cfgopen(), c.mech);
        m_.writes.clear();
        EXPECT_EQ(pci_cfgread_bsf(c.bus, c.slot, c.func, c.reg, c.bytes), PCI_CFG_REFUSED) << c.what;
        pci_cfgwrite_bsf(c.bus, c.slot, c.func, c.reg, 0, c.bytes);
        EXPECT_TRUE(m_.writes.empty()) << c.what << ": no port touched";
    }
}

TEST_F(CfgReg, AbsentFunctionReadsAllOnes) {
    ASSERT_EQ(pci_cfgopen(), 1);
    EXPECT_EQ(pci_cfgread_bsf(0, 1, 0, PCIR_DEVVENDOR, 4), 0xffffffffu);
    EXPECT_EQ(pci_cfgread_bsf(0, 0, 1, PCIR_VENDOR, 2), 0xffffu);
}

}  // namespace
}  // namespace rk
