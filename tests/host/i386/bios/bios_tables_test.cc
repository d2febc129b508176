// BIOS tables over a fake upper BIOS area: signature search bounds, the BIOS32 directory
// checks, the $PIR report, and SMBIOS walks that stay inside a damaged table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "i386/bios/bios.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {
namespace {

class BiosTest : public ::testing::Test {
protected:
    std::vector<uint8_t> area = std::vector<uint8_t>(BIOS_AREA_END - BIOS_AREA_START, 0);
    void SetUp() override {
        bios_window = area.data();
        smbios_forget();
        host::console_take();
    }
    void TearDown() override {
        bios_window = nullptr;
        smbios_forget();
        bootverbose = 0;
    }
    uint8_t* at(vm_paddr_t pa) { return &area[pa - BIOS_AREA_START]; }
    void put(vm_paddr_t pa, const std::vector<uint8_t>& bytes) { std::memcpy(at(pa), bytes.data(), bytes.size()); }
    void put32(vm_paddr_t pa, uint32_t v) { std::memcpy(at(pa), &v, 4); }
    void put16(vm_paddr_t pa, uint16_t v) { std::memcpy(at(pa), &v, 2); }
    // Makes the byte sum of [pa, pa + len) zero through the byte at fix.
    void checksum(vm_paddr_t pa, uint32_t len, vm_paddr_t fix) {
        *at(fix) = 0;
        *at(fix) = static_cast<uint8_t>(-bios_sum(at(pa), len));
    }
};

TEST_F(BiosTest, SigsearchBounds) {
    put(0xe0010, {'_', '3', '2', '_'});
    EXPECT_EQ(bios_sigsearch(0, "_32_", 4, 16, 0), 0xe0010u);
    EXPECT_EQ(bios_sigsearch(0xe0020, "_32_", 4, 16, 0), 0u);
    EXPECT_EQ(bios_sigsearch(0x80000, "_32_", 4, 16, 0), 0u);  // below the area: not read at all
    EXPECT_EQ(bios_sigsearch(0x100010, "_32_", 4, 16, 0), 0u);
    put(0xffffc, {'E', 'N', 'D', '!'});  // ends at 0x100000 exactly: never compared
    EXPECT_EQ(bios_sigsearch(0, "END!", 4, 16, 12), 0u);
    put(0xfffec, {'E', 'N', 'D', '!'});
    EXPECT_EQ(bios_sigsearch(0, "END!", 4, 16, 12), 0xfffe0u);
}

TEST_F(BiosTest, Bios32Directory) {
    put(0xf6000, {'_', '3', '2', '_'});
    put32(0xf6004, 0xfd26c);
    *at(0xf6009) = 1;
    checksum(0xf6000, 16, 0xf600a);
    bootverbose = 1;
    EXPECT_EQ(bios32_find_directory(), 0xfd26cu);
    EXPECT_NE(host::console_take().find("bios32: Entry = 0xfd26c (c00fd26c)  Rev = 0  Len = 1"), std::string::npos);

    put32(0xf6004, 0x100000);  // beyond the first megabyte, even with a good checksum
    checksum(0xf6000, 16, 0xf600a);
    EXPECT_EQ(bios32_find_directory(), 0u);
    EXPECT_NE(host::console_take().find("bios32: Bad BIOS32 Service Directory"), std::string::npos);
    put32(0xf6004, 0xfd26c);  // bad checksum
    EXPECT_EQ(bios32_find_directory(), 0u);
}

TEST_F(BiosTest, PirReport) {
    bootverbose = 1;
    put(0xf5000, {'$', 'P', 'I', 'R', 0, 1});
    put16(0xf5006, 32);
    *at(0xf5009) = (1 << 3) | 0;
    checksum(0xf5000, 32, 0xf501f);
    bios_report_other();
    std::string out = host::console_take();
    EXPECT_NE(out.find("ACPI: 00000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PCI Interrupt Routing:  000f5000\n  Version 1.0 PCI Interrupt Router at 0:1:0\n"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("Exclusive IRQs"), std::string::npos);
    EXPECT_EQ(out.find("Slot"), std::string::npos);

    put16(0xf5006, 48);  // one slot
    put16(0xf500a, 0x0a00);
    put(0xf5020, {0, 2 << 3, 0x60, 0x00, 0x0e});
    *at(0xf502e) = 3;
    checksum(0xf5000, 48, 0xf501f);
    bios_report_other();
    out = host::console_take();
    EXPECT_NE(out.find("  Exclusive IRQs 9 11 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("    0:2:0 Slot 03\n      INTA Link 0x60 IRQs 9 10 11 \n      INTB Link 0x00 IRQs \n"),
              std::string::npos) << out;
}

// An SMBIOS 2.x entry point at 0xf5900 for a structure table at `table` of `len` bytes.
class SmbiosTest : public BiosTest {
protected:
    void entry(vm_paddr_t table, uint16_t len, uint16_t count) {
        put(0xf5900, {'_', 'S', 'M', '_', 0, 0x1f, 2, 8});
        put16(0xf5916, len);
        put32(0xf5918, static_cast<uint32_t>(table));
        put16(0xf591c, count);
        checksum(0xf5900, 0x1f, 0xf5904);
    }
    static const uint8_t* map_in_area(vm_paddr_t pa, uint32_t len) {
        return bios_in_area(pa, len) ? bios_ptov(pa) : nullptr;
    }
    // type 0 (version string 2), type 1, type 2 (manufacturer string 1).
    std::vector<uint8_t> good_table() {
        std::vector<uint8_t> t = {0, 0x18, 0, 0, 1, 2};
        t.resize(0x18, 0);
        for (const char* s : {"Vendor", "rk-bios-1.2"}) t.insert(t.end(), s, s + std::strlen(s) + 1);
        t.push_back(0);
        t.insert(t.end(), {1, 4, 1, 0, 0, 0});
        t.insert(t.end(), {2, 8, 2, 0, 1, 0, 0, 0});
        for (const char* s : {"RouterCo"}) t.insert(t.end(), s, s + std::strlen(s) + 1);
        t.push_back(0);
        return t;
    }
};

TEST_F(SmbiosTest, StringsOfAGoodTable) {
    auto t = good_table();
    put(0xf6000, t);
    entry(0xf6000, static_cast<uint16_t>(t.size()), 3);
    smbios_init_with(map_in_area);
    EXPECT_NE(host::console_take().find("smbios: Table at"), std::string::npos);
    EXPECT_STREQ(smbios_biosversion(), "rk-bios-1.2");
    EXPECT_STREQ(smbios_whomadeit(), "RouterCo");
    EXPECT_STREQ(smbios_get_string(1, smbios_get_struct(0)), "Vendor");
    EXPECT_EQ(smbios_get_string(0, smbios_get_struct(0)), nullptr);
    EXPECT_EQ(smbios_get_string(3, smbios_get_struct(0)), nullptr);
    EXPECT_EQ(smbios_get_struct(1)[0], 1);
    EXPECT_EQ(smbios_get_struct(4), nullptr);
}

TEST_F(SmbiosTest, NoBaseboard) {
    auto t = good_table();
    put(0xf6000, t);
    entry(0xf6000, static_cast<uint16_t>(t.size()), 2);  // the count stops before type 2
    smbios_init_with(map_in_area);
    EXPECT_EQ(smbios_get_struct(2), nullptr);
    EXPECT_EQ(smbios_whomadeit(), nullptr);
}

TEST_F(SmbiosTest, WalkStaysInsideADamagedTable) {
    // The count claims more structures than the length holds, and the last string set is
    // not terminated within the length: lookups find nothing instead of reading past it.
    std::vector<uint8_t> t = {0, 0x18, 0, 0, 1, 1};
    t.resize(0x18, 0);
    const char* s = "unterminated";
    t.insert(t.end(), s, s + std::strlen(s));
    std::vector<uint8_t> after(64, 0xaa);
    after[0] = 2;  // a type 2 lying just past the table's length
    put(0xf6000, t);
    put(0xf6000 + t.size(), after);
    entry(0xf6000, static_cast<uint16_t>(t.size()), 50);
    smbios_init_with(map_in_area);
    EXPECT_EQ(smbios_biosversion(), nullptr);
    EXPECT_EQ(smbios_get_struct(2), nullptr);
}

TEST_F(SmbiosTest, AbsentDamagedOrRefused) {
    bootverbose = 1;
    smbios_init_with(map_in_area);
    EXPECT_NE(host::console_take().find("smbios: SMBIOS not present"), std::string::npos);
    entry(0xf6000, 16, 1);
    *at(0xf5910) ^= 1;
    smbios_init_with(map_in_area);
    EXPECT_NE(host::console_take().find("smbios: Bad SMBIOS data checksum"), std::string::npos);
    EXPECT_EQ(SMBIOStable, nullptr);
    entry(0x0ffe0000, 16, 1);  // high memory: this mapper refuses it
    smbios_init_with(map_in_area);
    EXPECT_EQ(SMBIOStable, nullptr);
    EXPECT_EQ(smbios_whomadeit(), nullptr);
}

}  // namespace
}  // namespace rk
