// The PCI PC-card bridges over a fake configuration space: which functions "pcic-pci" takes,
// the TI bridges' configuration line, the legacy port the generic set-up writes, and the
// Cirrus PD6832's legacy window registers.
#include <gtest/gtest.h>

#include <string>

#include "dev/pci/pcivar.h"
#include "host.h"
#include "kern/systm.h"
#include "pci_fake.h"

namespace rk {

extern driver_module_data nexus_pcib_mod, pci_driver_mod, pcic_pci_mod;

namespace {

using pcifake::Machine;

using pcifake::tnexus_driver;

Machine machine;
std::string console;

class PcicPci : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Machine& m = machine;
        m.add(0, 0, 0, 0x8086, 0x1237, PCIC_BRIDGE, PCIS_BRIDGE_HOST);
        m.add(0, 7, 0, 0x104c, 0xac1c, PCIC_BRIDGE, 0x07, 2);  // TI PCI-1225, first: unit 0
        auto& ti1130 = m.add(0, 8, 0, 0x104c, 0xac12, PCIC_BRIDGE, 0x07, 2);
        Machine::put(ti1130, 0x80, 0x81, 4);  // clkrun on, irq 12
        ti1130.cfg[0x91] = 0x82;              // ring and speaker
        ti1130.cfg[0x92] = 0x04;
        m.add(0, 9, 0, 0x1013, 0x1110, PCIC_BRIDGE, 0x07, 2);  // Cirrus PD6832
        m.add(0, 10, 0, 0x104c, 0xac99, PCIC_BRIDGE, 0x07, 2); // not a known bridge
        pcifake::use(&machine);
        ASSERT_EQ(root_bus_module_handler(nullptr, MOD_LOAD, nullptr), 0);
        ASSERT_EQ(devclass_add_driver(root_devclass, &tnexus_driver), 0);
        for (driver_module_data* d : {&nexus_pcib_mod, &pci_driver_mod, &pcic_pci_mod})
            ASSERT_EQ(driver_module_handler(nullptr, MOD_LOAD, d), 0);
        (void)host::console_take();
        device* nexus = device_add_child(root_bus, "nexus", 0);
        ASSERT_EQ(device_probe_and_attach(nexus), 0);
        console = host::console_take();
    }
    static pcifake::Function& fn(int slot) { return machine.fns[{0, slot, 0}]; }
};

TEST_F(PcicPci, TiBridgesPrintTheirConfigurationLine) {
    EXPECT_NE(console.find("pcic-pci0: <TI PCI-1225 PCI-CardBus Bridge> at device 7.0 on pci0\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("pcic-pci0: TI12XX PCI Config Reg: [pci only]\n"), std::string::npos) << console;
    EXPECT_NE(console.find("pcic-pci1: TI113X PCI Config Reg: [clkrun irq 12][ring enable][speaker enable]"
                           "[CSC serial isa irq]\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(fn(8).cfg[0x91], 0x82 | 0x18) << "the TI113X card control gets its interrupt bits";
    EXPECT_NE(console.find("(vendor=0x104c, dev=0xac99)"), std::string::npos) << "an unknown id is left alone";
}

TEST_F(PcicPci, LegacyPortsAndDecoding) {
    EXPECT_EQ(Machine::get(fn(7), 0x44, 2), 0x3e1u) << "unit 0's legacy port";
    EXPECT_EQ(Machine::get(fn(8), 0x44, 2), 0u) << "only unit 0 moves it";
    for (int slot : {7, 8}) EXPECT_EQ(Machine::get(fn(slot), PCIR_COMMAND, 2) & 3, 3u) << slot;
    // The PD6832 (unit 2): legacy base 0 read back, its windows from there.
    EXPECT_EQ(Machine::get(fn(9), 0x2c, 4), 1u);
    EXPECT_EQ(Machine::get(fn(9), 0x30, 4), 3u);
    EXPECT_EQ(Machine::get(fn(9), 0x34, 4), 33u);
    EXPECT_EQ(Machine::get(fn(9), 0x4c, 4), 2u) << "the socket number is the unit";
    EXPECT_EQ(Machine::get(fn(9), 0x3c, 4) & 0x08800000u, 0x08800000u);
    EXPECT_EQ(Machine::get(fn(9), PCIR_COMMAND, 1), 0x45u);
}

}  // namespace
}  // namespace rk
