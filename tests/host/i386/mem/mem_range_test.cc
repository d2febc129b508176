// Memory-type ranges on a fake P6 processor: the table read at start-up, requests fitted to
// fixed and variable registers (or refused), removal, and the memory device's ioctls as root
// and as uid 1000 with hostile arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cred_fixture.h"
#include "host.h"
#include "i386/mem/mem_range.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "mtrr_host.h"

namespace rk {
namespace {

constexpr int kFixed = 88, kVar = 8;
constexpr uint64_t MB = 0x100000;
constexpr uint32_t UC = MDF_UNCACHEABLE, WC = MDF_WRITECOMBINE, WT = MDF_WRITETHROUGH, WB = MDF_WRITEBACK,
                   WP = MDF_WRITEPROTECT;

// What a PC's firmware leaves behind: write-back RAM, the VGA window uncacheable, ROMs
// write-protected, 256 MB write-back, a 512 MB uncacheable hole at 3.5 GB, and one pair
// with a base its length does not divide.
void firmware_state(host::MtrrCpu& cpu) {
    cpu = {};
    cpu.msr[MSR_MTRRcap] = 0x508;
    cpu.msr[MSR_MTRRdefType] = 0xc06;
    cpu.msr[MSR_MTRR64kBase] = 0x0606060606060606;
    cpu.msr[MSR_MTRR16kBase] = 0x0606060606060606;
    cpu.msr[MSR_MTRR16kBase + 1] = 0;
    for (uint32_t i = 0; i < 8; i++) cpu.msr[MSR_MTRR4kBase + i] = 0x0505050505050505;
    cpu.msr[0x200] = 0x6;
    cpu.msr[0x201] = 0xff0000800;
    cpu.msr[0x202] = 0xe0000000;
    cpu.msr[0x203] = 0xfe0000800;
    cpu.msr[0x206] = 0x1000006;
    cpu.msr[0x207] = 0xffe000800;
}

class MemRange : public ::testing::Test {
protected:
    void SetUp() override {
        uihashinit();
        inuse_ = M_MEMDESC->ks_inuse;
        firmware_state(host::mtrr_cpu);
        host::console_take();
        start(&i686_mrops);
    }
    void TearDown() override {
        stop();
        EXPECT_EQ(M_MEMDESC->ks_inuse, inuse_) << "memdesc leaked";
        EXPECT_TRUE(host::mtrr_cpu.faults.empty()) << host::mtrr_cpu.faults.front();
        host::copy_hook = nullptr;
    }
    static void start(mem_range_ops* ops) {
        mem_range_sc = {};
        mem_range_sc.mr_op = ops;
        if (ops != nullptr) ops->init(&mem_range_sc);
    }
    static void stop() {
        if (mem_range_sc.mr_desc != nullptr) free(mem_range_sc.mr_desc, M_MEMDESC);
        mem_range_sc = {};
    }
    static mem_range_desc& fixed(int i) { return mem_range_sc.mr_desc[i]; }
    static mem_range_desc& var(int i) { return mem_range_sc.mr_desc[kFixed + i]; }
    static int set(uint64_t base, uint64_t len, uint32_t flags, int arg = MEMRANGE_SET_UPDATE,
                   const char* owner = "test") {
        mem_range_desc d{base, len, flags, {}};
        strlcpy(d.mr_owner, owner, sizeof d.mr_owner);
        return mem_range_attr_set(&d, &arg);
    }
    static uint32_t attr(const mem_range_desc& d) { return d.mr_flags & MDF_ATTRMASK; }
    long inuse_;
};

TEST_F(MemRange, StartUpReadsFixedAndVariableRangesAsTheFirmwareLeftThem) {
    EXPECT_EQ(host::console_take(), "Pentium Pro MTRR support enabled\n");
    ASSERT_EQ(mem_range_sc.mr_ndesc, kFixed + kVar);
    EXPECT_EQ(mem_range_sc.mr_cap, MR686_FIXMTRR);
    struct {
        int i;
        uint64_t base, len;
        uint32_t attr;
    } fixed_cases[] = {
        {0, 0, 0x10000, WB}, {7, 0x70000, 0x10000, WB}, {8, 0x80000, 0x4000, WB},
        {16, 0xa0000, 0x4000, UC}, {23, 0xbc000, 0x4000, UC}, {24, 0xc0000, 0x1000, WP}, {87, 0xff000, 0x1000, WP},
    };
    for (auto& c : fixed_cases) {
        SCOPED_TRACE(c.i);
        EXPECT_EQ(fixed(c.i).mr_base, c.base);
        EXPECT_EQ(fixed(c.i).mr_len, c.len);
        EXPECT_EQ(fixed(c.i).mr_flags, c.attr | MDF_FIXBASE | MDF_FIXLEN | MDF_FIXACTIVE | MDF_ACTIVE | MDF_FIRMWARE);
        EXPECT_STREQ(fixed(c.i).mr_owner, "BIOS");
    }
    EXPECT_EQ(var(0).mr_base, 0u);
    EXPECT_EQ(var(0).mr_len, 0x10000000u) << "mask 0xff0000800";
    EXPECT_EQ(var(0).mr_flags, WB | MDF_ACTIVE | MDF_FIRMWARE);
    EXPECT_STREQ(var(0).mr_owner, "BIOS");
    EXPECT_EQ(var(1).mr_base, 0xe0000000u);
    EXPECT_EQ(var(1).mr_len, 0x20000000u);
    EXPECT_EQ(var(1).mr_flags, UC | MDF_ACTIVE | MDF_FIRMWARE);
    EXPECT_EQ(var(2).mr_flags & MDF_ACTIVE, 0u);
    EXPECT_STREQ(var(2).mr_owner, "");
    EXPECT_EQ(var(3).mr_flags, WB | MDF_ACTIVE | MDF_FIRMWARE | MDF_BOGUS) << "16 MB at 32 MB is no range";
}

TEST_F(MemRange, WhatTheFirmwareLeftDecidesHowManyDescriptorsThereAre) {
    struct {
        uint64_t cap, def;
        int ndesc;
        bool verbose;
        const char* text;
    } cases[] = {
        {0x508, 0x806, kVar, false, "Pentium Pro MTRR support enabled\n"},  // fixed ranges not enabled
        {0x008, 0xc06, kVar, false, "Pentium Pro MTRR support enabled\n"},  // nor supported
        {0x508, 0x406, 0, true, "CPU supports MTRRs but not enabled\n"},
        {0x508, 0x406, 0, false, ""},
        {0x100, 0x806, 0, false, "Pentium Pro MTRR support enabled\n"},     // nothing at all
    };
    int saved_verbose = bootverbose;
    for (auto& c : cases) {
        stop();
        host::console_take();
        host::mtrr_cpu.msr[MSR_MTRRcap] = c.cap;
        host::mtrr_cpu.msr[MSR_MTRRdefType] = c.def;
        bootverbose = c.verbose;
        start(&i686_mrops);
        EXPECT_EQ(mem_range_sc.mr_ndesc, c.ndesc);
        EXPECT_EQ(mem_range_sc.mr_cap, 0);
        EXPECT_EQ(host::console_take(), c.text);
        if (c.ndesc == 0) EXPECT_EQ(set(0x20000000, MB, WC), ENOSPC) << "nothing to put it in";
    }
    bootverbose = saved_verbose;
    EXPECT_EQ(host::mtrr_cpu.writes, 0);
}

struct Decomp {
    const char* what;
    uint64_t base, len;
    uint32_t flags;
    int error;
    // On success: the fixed descriptors [first, last] or variable slot `slot` take the range.
    int first = -1, last = -1, slot = -1;
};

TEST_F(MemRange, RequestsAreFittedToFixedOrVariableRegistersOrRefused) {
    const Decomp cases[] = {
        {"four 4 KB fixed ranges", 0xc0000, 0x4000, WC, 0, 24, 27},
        {"the eight 64 KB ranges", 0, 0x80000, UC, 0, 0, 7},
        {"eight 16 KB ranges", 0x80000, 0x20000, WT, 0, 8, 15},
        {"the whole first megabyte", 0, MB, WB, 0, 0, 87},
        {"a megabyte above goes to a free variable pair", MB, MB, UC, 0, -1, -1, 2},
        {"all 64 GB", 0, 1ull << 36, UC, 0, -1, -1, 2},
        {"the same range as a pair updates it", 0, 0x10000000, WT, 0, -1, -1, 0},
        {"uncacheable inside write-back", 0x4000000, MB, UC, 0, -1, -1, 2},
        {"write-through where nothing is", 0x20000000, 0x1000000, WT, 0, -1, -1, 2},
        {"write-combining over write-back", 0x4000000, 0x1000000, WC, EINVAL},
        {"write-through over write-back", 0x8000000, 0x8000000, WT, EINVAL},
        {"write-protect over uncacheable", 0xf0000000, 0x1000, WP, EINVAL},
        {"4 KB of a 64 KB fixed range", 0x10000, 0x1000, WC, EINVAL},
        {"8 KB of a 16 KB fixed range", 0x80000, 0x2000, WC, EINVAL},
        {"length not a power of two", 0x100000, 0x3000, WB, EINVAL},
        {"base not a multiple of the length", 0x1000, 0x2000, WB, EINVAL},
        {"base not page-aligned", 0x800, 0x1000, WB, EINVAL},
        {"below a page", 0x100000, 0x800, WB, EINVAL},
        {"no length", 0x100000, 0, WB, EINVAL},
        {"two attributes", 0x100000, 0x1000, WB | UC, EINVAL},
        {"no attribute", 0x100000, 0x1000, 0, EINVAL},
        {"an attribute bit with no type", 0x100000, 0x1000, 0x20, EINVAL},
        {"beyond 36 bits", 1ull << 36, 0x1000, WB, EINVAL},
        {"longer than 36 bits", 0, 1ull << 37, WB, EINVAL},
        {"wrapping the 64-bit space", 1ull << 63, 1ull << 63, WB, EINVAL},
    };
    for (const Decomp& c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        firmware_state(host::mtrr_cpu);
        start(&i686_mrops);
        mem_range_desc before[kFixed + kVar];
        memcpy(before, mem_range_sc.mr_desc, sizeof before);
        auto regs = host::mtrr_cpu.msr;
        EXPECT_EQ(set(c.base, c.len, c.flags | MDF_BUSY | MDF_FIXACTIVE), c.error) << "state bits are ignored";
        if (c.error != 0) {
            EXPECT_EQ(host::mtrr_cpu.msr, regs) << "a refused request leaves the processor alone";
            EXPECT_EQ(memcmp(before, mem_range_sc.mr_desc, sizeof before), 0);
            continue;
        }
        EXPECT_EQ(host::mtrr_cpu.brackets, 1);
        for (int i = 0; i < kFixed + kVar; i++) {
            const mem_range_desc& d = mem_range_sc.mr_desc[i];
            bool taken = (i >= c.first && i <= c.last) || (c.slot >= 0 && i == kFixed + c.slot);
            if (!taken) {
                EXPECT_EQ(memcmp(&d, &before[i], sizeof d), 0) << "descriptor " << i << " untouched";
                continue;
            }
            EXPECT_EQ(attr(d), c.flags) << i;
            EXPECT_STREQ(d.mr_owner, "test");
            EXPECT_EQ(d.mr_flags & (MDF_FIRMWARE | MDF_BUSY), 0u);
            if (c.slot >= 0) {
                EXPECT_EQ(d.mr_base, c.base);
                EXPECT_EQ(d.mr_len, c.len);
            }
        }
        // The table was read back from the registers: a fresh start-up sees the same.
        mem_range_desc after[kFixed + kVar];
        memcpy(after, mem_range_sc.mr_desc, sizeof after);
        stop();
        start(&i686_mrops);
        for (int i = 0; i < kFixed + kVar; i++) {
            EXPECT_EQ(mem_range_sc.mr_desc[i].mr_base, after[i].mr_base) << i;
            EXPECT_EQ(mem_range_sc.mr_desc[i].mr_len, after[i].mr_len) << i;
            EXPECT_EQ(attr(mem_range_sc.mr_desc[i]), attr(after[i])) << i;
        }
    }
}

TEST_F(MemRange, FixedRangesGoIntoTheirRegisterBytesLowestAddressFirst) {
    ASSERT_EQ(set(0xc0000, 0x4000, WC), 0);
    EXPECT_EQ(host::mtrr_cpu.msr[MSR_MTRR4kBase], 0x0505050501010101u);
    ASSERT_EQ(set(MB, MB, UC), 0);
    EXPECT_EQ(host::mtrr_cpu.msr[0x204], 0x100000u);
    EXPECT_EQ(host::mtrr_cpu.msr[0x205], 0xffff00800u);
    EXPECT_EQ(host::mtrr_cpu.msr[MSR_MTRRdefType], 0xc06u) << "ranges enabled again, default type kept";
}

TEST_F(MemRange, VariablePairsRunOutAndRemovalFreesThem) {
    int free_pairs = 0;
    for (int i = 0; i < kVar; i++) free_pairs += (var(i).mr_flags & MDF_ACTIVE) == 0;
    for (int i = 0; i < free_pairs; i++) ASSERT_EQ(set(0x40000000 + i * MB, MB, WC), 0) << i;
    int writes = host::mtrr_cpu.writes;
    EXPECT_EQ(set(0x50000000, MB, WC), ENOSPC);
    EXPECT_EQ(host::mtrr_cpu.writes, writes);

    EXPECT_EQ(set(0x40000000, MB, 0, MEMRANGE_SET_REMOVE), 0);
    EXPECT_EQ(var(2).mr_flags & MDF_ACTIVE, 0u);
    EXPECT_STREQ(var(2).mr_owner, "");
    EXPECT_EQ(host::mtrr_cpu.msr[0x204], 0u);
    EXPECT_EQ(host::mtrr_cpu.msr[0x205], 0u);
    EXPECT_EQ(set(0x50000000, MB, WC), 0) << "the freed pair is used again";
}

TEST_F(MemRange, RemovalRefusals) {
    var(0).mr_flags |= MDF_BUSY;
    struct {
        uint64_t base, len;
        int arg, error;
    } cases[] = {
        {0, 0x10000, MEMRANGE_SET_REMOVE, EPERM},     // a fixed range
        {0xc0000, 0x1000, MEMRANGE_SET_REMOVE, EPERM},
        {0x30000000, MB, MEMRANGE_SET_REMOVE, ENOENT},
        {0, 0x10000000, MEMRANGE_SET_REMOVE, EBUSY},
        {0, 0x10000000, MEMRANGE_SET_UPDATE, EBUSY},
        {MB, MB, 2, EOPNOTSUPP},
        {MB, MB, -1, EOPNOTSUPP},
    };
    for (auto& c : cases) EXPECT_EQ(set(c.base, c.len, WB, c.arg), c.error) << c.base << " " << c.arg;
    EXPECT_EQ(host::mtrr_cpu.writes, 0);
}

TEST_F(MemRange, TheDriverIsChosenByFeatureFamilyAndVendor) {
    struct {
        uint32_t feature, id;
        const char* vendor;
        bool applies;
    } cases[] = {
        {0x1000, 0x673, "GenuineIntel", true},   {0x1000, 0x622, "AuthenticAMD", true},
        {0x0000, 0x673, "GenuineIntel", false},  {0x1000, 0x543, "GenuineIntel", false},
        {0x1000, 0xf29, "GenuineIntel", false},  {0x1000, 0x673, "CyrixInstead", false},
    };
    for (auto& c : cases) EXPECT_EQ(i686_mem_applies(c.feature, c.id, c.vendor), c.applies) << c.id << c.vendor;
}

using credt::TestProc;

TEST_F(MemRange, TheSetIoctlNeedsTheSuperuserAndAWriteOpen) {
    TestProc root({0, 0, 0}, {}), user({1000, 1000, 1000}, {});
    struct {
        TestProc* who;
        int fflags;
        int error;
    } cases[] = {
        {&user, FREAD | FWRITE, EPERM}, {&user, FREAD, EBADF}, {&root, FREAD, EBADF},
        {&root, FWRITE, 0},             {&root, FREAD | FWRITE, 0},
    };
    for (auto& c : cases) {
        mem_range_desc d{MB, MB, UC, {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}};
        mem_range_op mo{&d, {MEMRANGE_SET_UPDATE, 0}};
        EXPECT_EQ(mem_range_ioctl(MEMRANGE_SET, &mo, c.fflags, &c.who->p), c.error);
        EXPECT_EQ((var(2).mr_flags & MDF_ACTIVE) != 0, c.error == 0);
        if (c.error == 0) {
            EXPECT_STREQ(var(2).mr_owner, "xxxxxxx") << "an unterminated owner is cut at its last byte";
            mo.mo_arg[0] = MEMRANGE_SET_REMOVE;
            EXPECT_EQ(mem_range_ioctl(MEMRANGE_SET, &mo, c.fflags, &c.who->p), 0);
        }
    }
    mem_range_desc d{MB, MB, WC, {}};
    mem_range_op mo{&d, {MEMRANGE_SET_UPDATE, 0}};
    int writes = host::mtrr_cpu.writes;
    host::copy_hook = [](const void*, void*, size_t, bool) -> int { return EFAULT; };
    EXPECT_EQ(mem_range_ioctl(MEMRANGE_SET, &mo, FWRITE, &root.p), EFAULT);
    EXPECT_EQ(host::mtrr_cpu.writes, writes);
    host::copy_hook = nullptr;
    EXPECT_EQ(mem_range_ioctl(0x800c6d34, &mo, FWRITE, &root.p), ENOTTY);
}

TEST_F(MemRange, TheGetIoctlCountsCopiesAtMostTheTableAndSurvivesABadBuffer) {
    TestProc user({1000, 1000, 1000}, {});
    static mem_range_desc out[kFixed + kVar + 4];
    struct {
        int asked, copied, told;
    } cases[] = {
        {0, 0, kFixed + kVar}, {-5, 0, kFixed + kVar}, {1, 1, 1}, {kFixed + kVar, kFixed + kVar, kFixed + kVar},
        {kFixed + kVar + 4, kFixed + kVar, kFixed + kVar}, {0x7fffffff, kFixed + kVar, kFixed + kVar},
    };
    for (auto& c : cases) {
        memset(out, 0xee, sizeof out);
        mem_range_op mo{out, {c.asked, 0}};
        ASSERT_EQ(mem_range_ioctl(MEMRANGE_GET, &mo, FREAD, &user.p), 0) << c.asked;
        EXPECT_EQ(mo.mo_arg[0], c.told);
        EXPECT_EQ(memcmp(out, mem_range_sc.mr_desc, c.copied * sizeof out[0]), 0);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(&out[c.copied])[0], 0xee) << "nothing past what was asked";
    }
    mem_range_op mo{out, {4, 0}};
    host::copy_hook = [](const void*, void*, size_t, bool) -> int { return EFAULT; };
    EXPECT_EQ(mem_range_ioctl(MEMRANGE_GET, &mo, FREAD, &user.p), EFAULT);
    EXPECT_EQ(mo.mo_arg[0], 4);
    host::copy_hook = nullptr;

    stop();
    start(nullptr);
    EXPECT_EQ(mem_range_ioctl(MEMRANGE_GET, &mo, FREAD, &user.p), EOPNOTSUPP) << "no driver";
    EXPECT_EQ(mem_range_ioctl(MEMRANGE_SET, &mo, FWRITE, &user.p), EPERM);
    host::mtrr_cpu.msr[MSR_MTRRdefType] = 0;
    start(&i686_mrops);
    EXPECT_EQ(mem_range_ioctl(MEMRANGE_GET, &mo, FREAD, &user.p), ENXIO) << "no descriptors";
}

// The K6 driver over its one register: two 32-bit range words.
class K6Range : public MemRange {
protected:
    void SetUp() override {
        uihashinit();
        inuse_ = M_MEMDESC->ks_inuse;
        host::mtrr_cpu = {};
        // Range 0 as the firmware left it: 512 KB at 512 KB, write-combining; range 1 free.
        host::mtrr_cpu.msr[MSR_K6_UWCCR] = word(0x80000, 0x7ffc, true, false);
        host::console_take();
        start(&k6_mrops);
    }
    static uint64_t word(uint32_t base, uint32_t mask, bool wc, bool uc) {
        return base | mask << 2 | (wc ? 2u : 0u) | (uc ? 1u : 0u);
    }
    static uint64_t reg() { return host::mtrr_cpu.msr[MSR_K6_UWCCR]; }
};

TEST_F(K6Range, StartUpReadsBothHalvesOfTheRegister) {
    EXPECT_EQ(host::console_take(), "K6-family MTRR support enabled (2 registers)\n");
    ASSERT_EQ(mem_range_sc.mr_ndesc, 2);
    EXPECT_EQ(mem_range_sc.mr_cap, 0);
    EXPECT_EQ(mem_range_sc.mr_desc[0].mr_base, 0x80000u);
    EXPECT_EQ(mem_range_sc.mr_desc[0].mr_len, 0x80000u) << "lowest mask bit 2: 128 KB << 2";
    EXPECT_EQ(attr(mem_range_sc.mr_desc[0]), WC);
    EXPECT_EQ(mem_range_sc.mr_desc[1].mr_len, 0u);
    EXPECT_EQ(host::mtrr_cpu.writes, 0);
}

TEST_F(K6Range, AnUpdateFillsTheFreeHalfAndReadsBackTheSame) {
    ASSERT_EQ(set(0x1000000, 0x1000000, UC), 0);
    EXPECT_EQ(reg() >> 32, word(0x1000000, 0x7f80, false, true)) << "16 MB: mask bits 7-14";
    EXPECT_EQ(reg() & 0xffffffff, word(0x80000, 0x7ffc, true, false)) << "the other half is kept";
    EXPECT_EQ(host::mtrr_cpu.writes, 1);
    stop();
    start(&k6_mrops);
    EXPECT_EQ(mem_range_sc.mr_desc[1].mr_base, 0x1000000u);
    EXPECT_EQ(mem_range_sc.mr_desc[1].mr_len, 0x1000000u);
    EXPECT_EQ(attr(mem_range_sc.mr_desc[1]), UC);
    // Removing range 0 frees its half only; the same base and length then fit again.
    ASSERT_EQ(set(0x80000, 0x80000, 0, MEMRANGE_SET_REMOVE), 0);
    EXPECT_EQ(reg() & 0xffffffff, 0u);
    EXPECT_EQ(reg() >> 32, word(0x1000000, 0x7f80, false, true));
    ASSERT_EQ(set(0x80000, 0x80000, WC), 0);
    EXPECT_EQ(reg() & 0xffffffff, word(0x80000, 0x7ffc, true, false)) << "mask bits 2-14 for 512 KB";
}

TEST_F(K6Range, RequestsTheRegisterCannotHoldAreRefusedAndLeaveItAlone) {
    ASSERT_EQ(set(0x4000000, 0x20000, WC), 0) << "fills range 1";
    const uint64_t before = reg();
    struct {
        const char* what;
        uint64_t base, len;
        uint32_t flags;
        int arg, error;
    } cases[] = {
        {"base off a 128 KB step", 0x10000, 0x20000, WC, MEMRANGE_SET_UPDATE, EINVAL},
        {"below 128 KB", 0x100000, 0x10000, WC, MEMRANGE_SET_UPDATE, EINVAL},
        {"no length", 0x100000, 0, WC, MEMRANGE_SET_UPDATE, EINVAL},
        {"not a power of two", 0x100000, 0x60000, WC, MEMRANGE_SET_UPDATE, EINVAL},
        {"beyond 4 GB", 0xfffe0000, 0x40000, WC, MEMRANGE_SET_UPDATE, EINVAL},
        {"wrapping", 1ull << 63, 1ull << 63, WC, MEMRANGE_SET_UPDATE, EINVAL},
        {"write-back", 0x100000, 0x20000, WB, MEMRANGE_SET_UPDATE, EOPNOTSUPP},
        {"write-through", 0x100000, 0x20000, WT, MEMRANGE_SET_UPDATE, EOPNOTSUPP},
        {"the same range again", 0x80000, 0x80000, UC, MEMRANGE_SET_UPDATE, EEXIST},
        {"a third range", 0x100000, 0x20000, UC, MEMRANGE_SET_UPDATE, ENOSPC},
        {"removing what is not there", 0x100000, 0x20000, 0, MEMRANGE_SET_REMOVE, ENOENT},
        {"removing with the wrong length", 0x80000, 0x40000, 0, MEMRANGE_SET_REMOVE, ENOENT},
        {"an unknown operation", 0x80000, 0x80000, WC, 7, EOPNOTSUPP},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(set(c.base, c.len, c.flags, c.arg), c.error);
        EXPECT_EQ(reg(), before);
    }
    EXPECT_EQ(host::mtrr_cpu.writes, 1);
}

TEST(K6Driver, AppliesToLateK6ModelsOnly) {
    struct {
        uint32_t id;
        const char* vendor;
        bool applies;
    } cases[] = {
        {0x590, "AuthenticAMD", true},  {0x588, "AuthenticAMD", true}, {0x587, "AuthenticAMD", false},
        {0x570, "AuthenticAMD", false}, {0x5d0, "AuthenticAMD", true}, {0x690, "AuthenticAMD", false},
        {0x590, "GenuineIntel", false},
    };
    for (auto& c : cases) EXPECT_EQ(k6_mem_applies(c.id, c.vendor), c.applies) << c.id << c.vendor;
}

}  // namespace
}  // namespace rk
