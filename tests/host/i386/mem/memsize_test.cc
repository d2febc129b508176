// Memory sizing with a fake BIOS: INT 12h, the E820 loop through a data call, E801 and the
// CMOS fallback; the "hw.physmem" parse table and limit; the memory test's page ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "i386/mem/memsize.h"
#include "kern/systm.h"

namespace rk {
namespace {

// The fake BIOS: what each call answers.
struct FakeBios {
    int int12_result = 0;
    uint32_t basemem_kb = 639;
    std::vector<bios_smap> smap;   // empty: E820 unsupported
    int e801_result = 0;
    uint32_t e801_cx = 0, e801_dx = 0;
    uint8_t cmos[128] = {};
    int e820_calls = 0;
    bool wrong_buffer = false;
};
FakeBios* bios;

int fake_intcall(int intnum, vm86frame* vmf) {
    if (intnum == 0x12) {
        vmf->vmf_eax = bios->basemem_kb;
        return bios->int12_result;
    }
    if (intnum == 0x15 && (vmf->vmf_eax & 0xffff) == 0xe801) {
        vmf->vmf_ecx = bios->e801_cx;
        vmf->vmf_edx = bios->e801_dx;
        return bios->e801_result;
    }
    return 1;
}

// E820: writes record ebx at es:di through the context, as the BIOS sees the page.
int fake_datacall(int intnum, vm86frame* vmf, vm86context* vmc) {
    if (intnum != 0x15 || vmf->vmf_eax != 0xe820 || vmf->vmf_edx != SMAP_SIG) return 1;
    bios->e820_calls++;
    if (bios->smap.empty() || vmf->vmf_ecx != 20) return 1;
    size_t i = vmf->vmf_ebx;
    vm_offset_t dst = vm86_getaddr(vmc, static_cast<u_short>(vmf->vmf_es), static_cast<u_short>(vmf->vmf_edi));
    if (dst == 0 || i >= bios->smap.size()) return 1;
    std::memcpy(reinterpret_cast<void*>(dst), &bios->smap[i], sizeof(bios_smap));
    vmf->vmf_eax = bios->wrong_buffer ? 0 : SMAP_SIG;
    vmf->vmf_ebx = i + 1 == bios->smap.size() ? 0 : static_cast<uint32_t>(i + 1);
    return 0;
}

int fake_rtcin(int reg) { return bios->cmos[reg]; }

const bios_calls calls = {fake_intcall, fake_datacall, fake_rtcin};

class MemsizeTest : public ::testing::Test {
protected:
    FakeBios fake;
    alignas(4096) static inline uint8_t smap_page[4096];
    void SetUp() override {
        bios = &fake;
        host::console_take();
    }
    void TearDown() override { bios = nullptr; }
    // getmemsize's order: base memory, E820, then the fallback when E820 gave nothing.
    bios_memmap read_map(bool verbose = false) {
        bios_memmap map = {};
        u_int base = bios_basemem(calls);
        bios_smap_read(calls, reinterpret_cast<vm_offset_t>(smap_page), 1, &map, verbose);
        if (map.physmap[1] == 0) bios_extmem_fallback(calls, base, &map);
        return map;
    }
    static std::vector<vm_paddr_t> pairs(const bios_memmap& m) {
        return std::vector<vm_paddr_t>(m.physmap, m.physmap + m.idx + 2);
    }
};

bios_smap ram(uint64_t base, uint64_t len, uint32_t type = SMAP_TYPE_MEMORY) { return {base, len, type}; }

TEST_F(MemsizeTest, BaseMemoryFromInt12) {
    EXPECT_EQ(bios_basemem(calls), 639u);
    fake.basemem_kb = 1024;
    EXPECT_EQ(bios_basemem(calls), 640u);
    EXPECT_NE(host::console_take().find("Preposterous BIOS basemem of 1024K, truncating to 640K"), std::string::npos);
    fake.int12_result = 1;
    EXPECT_EQ(bios_basemem(calls), 640u);
}

TEST_F(MemsizeTest, E820MapOfQemu) {
    fake.smap = {ram(0, 0x9fc00), ram(0x9fc00, 0x400, 2), ram(0xf0000, 0x10000, 2), ram(0x100000, 0xfee0000),
                 ram(0xffe0000, 0x20000, 2), ram(0xfffc0000, 0x40000, 2)};
    bios_memmap m = read_map(true);
    EXPECT_EQ(pairs(m), (std::vector<vm_paddr_t>{0, 0x9fc00, 0x100000, 0xffe0000}));
    EXPECT_TRUE(m.from_smap);
    EXPECT_EQ(fake.e820_calls, 6);
    std::string out = host::console_take();
    EXPECT_NE(out.find("SMAP type=01 base=00000000 00100000 len=00000000 0fee0000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SMAP type=02 base=00000000 fffc0000 len=00000000 00040000\n"), std::string::npos);
}

TEST_F(MemsizeTest, E820Anomalies) {
    fake.smap = {ram(0, 0x9fc00),
                 ram(0x100000, 0x100000),
                 ram(0x200000, 0x100000),   // adjacent: extends the pair
                 ram(0x180000, 0x1000),     // overlapping: skipped
                 ram(0x400000, 0),          // empty: skipped
                 ram(0x100000000ull, 0x40000000),  // above 4 GB: ignored with a message
                 ram(0xf0000000, 0x20000000)};     // crosses 4 GB: ends at the last page
    bios_memmap m = read_map(true);
    EXPECT_EQ(pairs(m), (std::vector<vm_paddr_t>{0, 0x9fc00, 0x100000, 0x300000, 0xf0000000, 0xfffff000}));
    std::string out = host::console_take();
    EXPECT_NE(out.find("1048576K of memory above 4GB ignored"), std::string::npos) << out;
    EXPECT_NE(out.find("Overlapping or non-montonic memory region, ignoring second region"), std::string::npos);
}

TEST_F(MemsizeTest, E820KeepsEightSegments) {
    for (int i = 0; i < 10; i++) fake.smap.push_back(ram(uint64_t(i) * 0x200000, 0x100000));
    bios_memmap m = read_map();
    EXPECT_EQ(m.idx, 14);
    EXPECT_EQ(m.physmap[14], 7u * 0x200000);
    std::string out = host::console_take();
    EXPECT_NE(out.find("Too many segments in the physical address map, giving up"), std::string::npos);
    EXPECT_EQ(out.find("giving up"), out.rfind("giving up"));  // once
}

TEST_F(MemsizeTest, E820AnsweredWithoutTheSignatureIsNotUsed) {
    fake.smap = {ram(0, 0x9fc00), ram(0x100000, 0xfee0000)};
    fake.wrong_buffer = true;
    fake.e801_cx = 15 * 1024;
    fake.e801_dx = 0;
    bios_memmap m = read_map();
    EXPECT_FALSE(m.from_smap);
    EXPECT_EQ(fake.e820_calls, 1);
    EXPECT_EQ(pairs(m), (std::vector<vm_paddr_t>{0, 639 * 1024, 0x100000, 0x100000 + 15 * 1024 * 1024}));
}

// Without E820: E801 (cx KB below 16 MB plus dx 64 KB blocks above), else the CMOS.
TEST_F(MemsizeTest, ExtendedMemoryFallbacks) {
    struct Case {
        int e801_result;
        uint32_t cx, dx;
        uint8_t cmos_lo, cmos_hi;
        u_int want_kb;
    } cases[] = {
        {0, 15360, 3840, 0, 0, 15360 + 64 * 3840},  // 256 MB machine
        {0, 15872, 0, 0, 0, 15360},                 // 15361-16383 KB taken as 15360
        {0, 16384, 0, 0, 0, 16384},
        {1, 0, 0, 0x00, 0xfc, 0xfc00},              // E801 fails: CMOS bytes 0x17, 0x18
    };
    for (const auto& c : cases) {
        fake.e801_result = c.e801_result;
        fake.e801_cx = c.cx;
        fake.e801_dx = c.dx;
        fake.cmos[0x17] = c.cmos_lo;
        fake.cmos[0x18] = c.cmos_hi;
        bios_memmap m = read_map();
        EXPECT_EQ(pairs(m), (std::vector<vm_paddr_t>{0, 639 * 1024, 0x100000, 0x100000 + c.want_kb * 1024}))
            << "cx " << c.cx << " dx " << c.dx;
    }
}

TEST(PhysmemParse, Table) {
    struct Case {
        const char* text;
        uint64_t want;
    } cases[] = {
        {"0", 0},          {"", 0},          {"12x", 0},     {"256M", 256u << 20}, {"256m", 256u << 20},
        {"65536K", 64u << 20}, {"1G", 1u << 30}, {"3g", 3ull << 30}, {"0x8000000", 0x8000000},
        {"134217728", 0x8000000}, {"4G", 0},  {"4096M", 0},   {"4095M", 4095ull << 20},
        {"0xffffffff", 0xffffffff}, {"0x100000000", 0}, {"1MB", 0}, {"17179869184G", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_physmem(c.text), c.want) << "'" << c.text << "'";
}

class PhysmemLimitTest : public ::testing::Test {
protected:
    void SetUp() override { host::console_take(); }
    bios_memmap smap_map() {
        bios_memmap m = {{0, 0x9fc00, 0x100000, 0xffe0000}, 2, true};
        return m;
    }
    static constexpr vm_paddr_t first = 0x160000;
};

TEST_F(PhysmemLimitTest, LimitsAndRefusals) {
    struct Case {
        const char* tunable;
        u_int want_maxmem;
        bool refused;
    } cases[] = {
        {nullptr, 0xffe0, false},
        {"128M", 0x8000, false},
        {"12x", 0xffe0, true},
        {"0", 0xffe0, true},
        {"1", 0xffe0, true},         // below the kernel
        {"64K", 0xffe0, true},
        {"1M", 0xffe0, true},
        {"1440K", 0xffe0, true},     // the kernel fits, the message buffer does not
        {"1444K", 1444 / 4, false},  // kernel, message buffer and one page
        {"4G", 0xffe0, true},
    };
    for (const auto& c : cases) {
        bios_memmap m = smap_map();
        u_int maxmem = 0;
        physmem_limit(c.tunable, first, &m, &maxmem, true);
        EXPECT_EQ(maxmem, c.want_maxmem) << (c.tunable ? c.tunable : "(none)");
        std::string out = host::console_take();
        EXPECT_EQ(out.find("Ignoring invalid memory size of") != std::string::npos, c.refused) << out;
        EXPECT_EQ(m.end(), 0xffe0000u) << "an E820 list is never extended";
    }
}

TEST_F(PhysmemLimitTest, ExtendsAFallbackListButNotIntoTheDeviceArea) {
    bios_memmap m = {{0, 0xa0000, 0x100000, 0x4000000}, 2, false};
    u_int maxmem = 0;
    physmem_limit("256M", first, &m, &maxmem, true);
    EXPECT_EQ(maxmem, 0x10000u);
    EXPECT_EQ(m.end(), 0x10000000u);
    EXPECT_NE(host::console_take().find("Physical memory use set to 262144K"), std::string::npos);
    m = {{0, 0xa0000, 0x100000, 0x4000000}, 2, false};
    physmem_limit("4095M", first, &m, &maxmem, false);
    EXPECT_EQ(m.end(), 0xfec00000u);
}

// Memory test: a fake memory whose bad pages fail the patterns.
std::vector<vm_paddr_t> bad_pages;
bool fake_page_ok(vm_paddr_t pa) {
    for (vm_paddr_t b : bad_pages)
        if (b == pa) return false;
    return true;
}

std::vector<vm_paddr_t> avail(const memtest_result& r) {
    std::vector<vm_paddr_t> v;
    for (int i = 0; i < PHYS_AVAIL_WORDS && r.phys_avail[i + 1] != 0; i += 2) {
        v.push_back(r.phys_avail[i]);
        v.push_back(r.phys_avail[i + 1]);
    }
    return v;
}

TEST(Memtest, RangesSkipKernelAndBadPagesAndCutTheMessageBuffer) {
    bios_memmap m = {{0, 0x9fc00, 0x100000, 0x1000000}, 2, true};
    bad_pages = {0x800000};
    memtest_result r;
    memtest_ranges(m, 0x1000, 0x160000, fake_page_ok, &r);
    EXPECT_EQ(avail(r), (std::vector<vm_paddr_t>{0x1000, 0x9f000, 0x160000, 0x800000, 0x801000,
                                                 0x1000000 - MSGBUF_SIZE}));
    EXPECT_EQ(r.maxmem, 0x1000u);
    EXPECT_EQ(r.avail_end, 0x1000000 - MSGBUF_SIZE);
    EXPECT_EQ(r.physmem, (0x9f000u - 0x1000) / 4096 + (0x1000000u - 0x160000) / 4096 - 1);
    bad_pages.clear();
}

TEST(Memtest, CapTrimsTheRanges) {
    // 3 GB of RAM and a limit above the kernel's page limit: nothing past MAXMEM_MAX pages.
    bios_memmap m = {{0, 0x9fc00, 0x100000, 0xbffe0000}, 2, true};
    memtest_result r;
    memtest_ranges(m, 0xfff00, 0x160000, [](vm_paddr_t) { return true; }, &r);
    EXPECT_EQ(r.maxmem, MAXMEM_MAX);
    EXPECT_EQ(r.phys_avail[3], MAXMEM_MAX * PAGE_SIZE - MSGBUF_SIZE);
}

TEST(Memtest, ShortLastChunkIsDropped) {
    // A last chunk no longer than the message buffer and a page goes, with its pages.
    bios_memmap m = {{0, 0x9fc00, 0x100000, 0x400000, 0x800000, 0x809000}, 4, true};
    memtest_result r;
    memtest_ranges(m, 0x809, 0x160000, [](vm_paddr_t) { return true; }, &r);
    EXPECT_EQ(avail(r), (std::vector<vm_paddr_t>{0x1000, 0x9f000, 0x160000, 0x400000 - MSGBUF_SIZE}));
    EXPECT_EQ(r.maxmem, 0x400u);
    EXPECT_EQ(r.physmem, (0x9f000u - 0x1000) / 4096 + (0x400000u - 0x160000) / 4096);
}

TEST(Memtest, TooManyHoles) {
    host::console_take();
    bios_memmap m = {{0, 0x9fc00, 0x100000, 0x1000000}, 2, true};
    bad_pages = {0x200000, 0x300000, 0x400000, 0x500000, 0x600000};
    memtest_result r;
    memtest_ranges(m, 0x1000, 0x160000, fake_page_ok, &r);
    EXPECT_NE(host::console_take().find("Too many holes in the physical address space, giving up"), std::string::npos);
    EXPECT_EQ(r.phys_avail[8], 0x401000u);
    EXPECT_EQ(r.avail_end, 0x500000u - MSGBUF_SIZE);
    bad_pages.clear();
}

}  // namespace
}  // namespace rk
