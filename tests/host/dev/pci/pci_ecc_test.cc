// Memory error correction of the routing engines' host bridges over a fake configuration
// space and NMI status port: the set-up's report and what it switches on, and the NMI-time
// check that logs, counts and clears a multi-bit error (or says there was none).
#include <gtest/gtest.h>

#include <string>

#include "chassis/crv_re.h"
#include "dev/pci/pci_hostb.h"
#include "host.h"
#include "kern/kernel.h"
#include "pci_fake.h"

namespace rk {
namespace {

using pcifake::Machine;

constexpr uint16_t NMI_PORT = 0x61;

class Ecc : public ::testing::Test {
protected:
    void SetUp() override {
        pcifake::use(&m_);
        ecc_mbe_check = nullptr;
        crv_re_eccmbecount = 0;
        saved_verbose_ = bootverbose;
        bootverbose = 0;
        (void)host::console_take();
    }
    void TearDown() override {
        bootverbose = saved_verbose_;
        ecc_mbe_check = nullptr;
    }
    // Asks the host-bridge table about the function at 0:0.0, as discovery does.
    const char* identify() {
        EXPECT_EQ(pci_cfgopen(), 1) << "the bridge answers on mechanism 1";
        pci_cfg_snapshot cfg{};
        uint32_t id = pci_cfgread(&cfg, PCIR_DEVVENDOR, 4);
        uint8_t bus = 0xee;
        return nexus_pcib_is_host_bridge(&cfg, id, PCIC_BRIDGE, PCIS_BRIDGE_HOST, &bus);
    }
    uint32_t reg(int r, int bytes) { return Machine::get(m_.fns[{0, 0, 0}], r, bytes); }
    bool wrote(int r, uint32_t v, int bytes) {
        for (const pcifake::PortWrite& w : m_.writes)
            if (w.port == 0xcfc + (r & 3) && w.width == bytes && w.value == v) return true;
        return false;
    }
    Machine m_;
    int saved_verbose_ = 0;
};

TEST_F(Ecc, The82443BXSetUpReportsTheModeAndTurnsMultiBitReportingOn) {
    auto& f = m_.add(0, 0, 0, 0x8086, 0x7192, PCIC_BRIDGE, PCIS_BRIDGE_HOST);
    Machine::put(f, 0x50, 0x01000180, 4);  // scrubbing ECC; bank 0's ECC off
    f.cfg[0x57] = 0x08;                    // SDRAM
    f.cfg[0x60] = 0x10;                    // bank 0 ends at 128 MB
    f.cfg[0x61] = 0x20;
    m_.misc[NMI_PORT] = 0x04;              // NMIs on SERR# disabled
    bootverbose = 1;
    EXPECT_STREQ(identify(), "Intel 82443BX host to PCI bridge (AGP disabled)");
    std::string out = host::console_take();
    for (const char* line : {"Memory type = BANK_SDR ERRCMD 0x 0 NBXCFG 0x1000180\n",
                             "Bank 0 endaddr 0x8000000 ecc off\n", "Bank 1 endaddr 0x10000000 ecc on\n",
                             "DRAM Data Integrity Mode: ECC Mode with h/w scrubbing\n",
                             "NMI on PCI SERR# is disabled (0x 4)\n", "NMI on PCI SERR# is enabled now (0x 0)\n",
                             "SERR# Enable is set now (0x 100)\n",
                             "Multiple-Bit ECC/Parity error reporting has been turned on\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    EXPECT_EQ(m_.misc[NMI_PORT], 0u);
    EXPECT_EQ(reg(PCIR_COMMAND, 2) & 0x100, 0x100u);
    EXPECT_EQ(reg(0x90, 1) & 2, 2u);
    EXPECT_NE(ecc_mbe_check, nullptr);

    // Quiet boot: the mode only, and nothing written that is already on.
    bootverbose = 0;
    m_.writes.clear();
    EXPECT_STREQ(identify(), "Intel 82443BX host to PCI bridge (AGP disabled)");
    EXPECT_EQ(host::console_take(), "DRAM Data Integrity Mode: ECC Mode with h/w scrubbing\n");
    for (const pcifake::PortWrite& w : m_.writes) EXPECT_NE(w.port, 0xcfc) << "a configuration write";
}

TEST_F(Ecc, The82443BXCheckLogsCountsAndClearsAMultiBitError) {
    auto& f = m_.add(0, 0, 0, 0x8086, 0x7192, PCIC_BRIDGE, PCIS_BRIDGE_HOST);
    f.cfg[0x90] = 2;
    Machine::put(f, PCIR_COMMAND, 0x106, 2);
    identify();
    ASSERT_NE(ecc_mbe_check, nullptr);
    f.cfg[0x91] = 0x10 | 3 << 5;  // MBE in row 3
    Machine::put(f, 0x80, 0x12345678, 4);
    (void)host::console_take();
    m_.writes.clear();
    ecc_mbe_check();
    EXPECT_EQ(host::console_take(), "\nECC: MBE detected in DRAM row 3, memory block 0x12345000\n");
    EXPECT_EQ(crv_re_eccmbecount, 1u);
    EXPECT_TRUE(wrote(0x91, 0x11, 1)) << "the status is cleared";
    EXPECT_TRUE(wrote(0x80, 0x03, 1)) << "and the address register";
    f.cfg[0x91] = 0;
    ecc_mbe_check();
    EXPECT_EQ(host::console_take(), "\nECC: Error status register doesn't indicate MBE\n");
    EXPECT_EQ(crv_re_eccmbecount, 1u);
}

TEST_F(Ecc, TheServerWorksLEOnBusZeroReportsItsModeAndChecksRows) {
    auto& f = m_.add(0, 0, 0, 0x1166, 0x0009, PCIC_BRIDGE, PCIS_BRIDGE_HOST);
    struct {
        uint8_t efcr, mccr;
        const char* mode;
    } modes[] = {{0x00, 0x01, "Non-ECC"}, {0x04, 0x00, "ECC Mode"}, {0x04, 0x01, "ECC Mode with h/w scrubbing"}};
    for (auto& c : modes) {
        f.cfg[0xe0] = c.efcr;
        f.cfg[0x92] = c.mccr;
        EXPECT_STREQ(identify(), "ServerWorks NB6635 3.0LE host to PCI bridge");
        EXPECT_EQ(host::console_take(), std::string("DRAM Data Integrity Mode: ") + c.mode + "\n");
    }
    ASSERT_NE(ecc_mbe_check, nullptr);
    f.cfg[0x47] = 0x04;
    Machine::put(f, 0x94, 5u << 29 | 0x1234u << 15 | 0x0abc, 4);
    m_.writes.clear();
    ecc_mbe_check();
    EXPECT_EQ(host::console_take(), "\nECC: MBE detected in DRAM row 5, row address 0xabc ,column address 0x1234\n");
    EXPECT_EQ(crv_re_eccmbecount, 1u);
    EXPECT_TRUE(wrote(0x47, 0x06, 1));

    // A second LE bridge carrying bus 2 is named but not set up.
    ecc_mbe_check = nullptr;
    f.cfg[0x44] = 2;
    EXPECT_STREQ(identify(), "ServerWorks NB6635 3.0LE host to PCI bridge");
    EXPECT_EQ(ecc_mbe_check, nullptr);
    EXPECT_EQ(host::console_take(), "");
}

TEST_F(Ecc, OtherHostBridgesInstallNoCheck) {
    m_.add(0, 0, 0, 0x8086, 0x7190, PCIC_BRIDGE, PCIS_BRIDGE_HOST);
    EXPECT_STREQ(identify(), "Intel 82443BX (440 BX) host to PCI bridge");
    EXPECT_EQ(ecc_mbe_check, nullptr);
    EXPECT_EQ(host::console_take(), "");
}

}  // namespace
}  // namespace rk
