// The debugger's names of the kernel's symbols, read from the built kernel's own symbol block
// (build/kernel.syms), so every case below is a symbol the kernel has: a case whose symbol
// went away fails instead of going stale.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ddb/db_names.h"
#include "kern/exec/elf.h"

namespace rk {
namespace {

std::vector<char> read_block() {
    std::ifstream in(KERNEL_SYMS, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t word_at(const std::vector<char>& b, size_t at) {
    uint32_t w;
    memcpy(&w, b.data() + at, sizeof w);
    return w;
}

class DbNamesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { block = read_block(); }
    static void TearDownTestSuite() { block = {}; }
    void SetUp() override {
        ASSERT_GT(block.size(), 8u) << KERNEL_SYMS;
        ASSERT_TRUE(db_names_attach(block.data(), block.size())) << "no names part in " << KERNEL_SYMS;
    }
    void TearDown() override { db_names_detach(); }

    // The symbol whose ELF name is `mangled`; null when the kernel has none.
    db_sym_t symbol(const char* mangled) const {
        uint32_t symsz = word_at(block, 0);
        const char* strs = block.data() + 4 + symsz + 4;
        for (uint32_t i = 0; i < symsz / sizeof(Elf32_Sym); i++) {
            const char* s = block.data() + 4 + i * sizeof(Elf32_Sym);
            if (strcmp(strs + word_at(block, 4 + i * sizeof(Elf32_Sym)), mangled) == 0) return s;
        }
        return nullptr;
    }
    static std::string str(const char* s) { return s != nullptr ? s : "(null)"; }

    static std::vector<char> block;
};
std::vector<char> DbNamesTest::block;

struct NameCase {
    const char* mangled;
    const char* printed;  // null: the symbol keeps its own name
    const char* what;
};

const NameCase kNames[] = {
    {"_ZN2rk6tsleepEPKviPKci", "tsleep", "a function"},
    {"_ZN2rk5writeEPNS_4procEPNS_10write_argsE", "write", "a system call"},
    {"_ZN2rk5ticksE", "ticks", "an object"},
    {"_ZN2rk12_GLOBAL__N_110CallMemory4readEjPvj", "CallMemory::read", "a member in an anonymous namespace"},
    {"_ZN2rk7rn_impl10node_allocEbjPKNS_5rnodeES3_", "rn_impl::node_alloc", "a nested namespace"},
    {"_ZN2rk7rn_impl12_GLOBAL__N_14roomE", "rn_impl::room", "its anonymous namespace"},
    {"_ZN2rk13assert_failedEPKcS1_i", "rk::assert_failed(char const*, char const*, int)", "an overload"},
    {"_ZN2rk13assert_failedEPKcS1_iS1_z", "rk::assert_failed(char const*, char const*, int, char const*, ...)",
     "its other overload"},
    {"_ZN2rk15StackGuardScopeC1Ev", "rk::StackGuardScope::StackGuardScope()", "a constructor's two bodies"},
    {"_ZN2rkL18__set_sysctl_set_0E", "rk::__set_sysctl_set_0", "a file's static beside"},
    {"_ZN2rk12_GLOBAL__N_118__set_sysctl_set_0E", "rk::(anonymous namespace)::__set_sysctl_set_0",
     "another file's anonymous one"},
    {"_ZN2rk5TailqINS_9namecacheEXadL_ZNS1_6nc_negEEEE6removeEPS1_", "Tailq<rk::namecache, &(rk::namecache::nc_neg)>::remove",
     "a template's member"},
    {"_ZZN2rk10active2strEiE3buf", "active2str::buf", "a function's static"},
    {"_ZZN2rk12clusterallocEPNS_12msdosfsmountEjjjPjS2_ENK3$_0clEjj", "clusteralloc::$_0::operator()", "a lambda"},
    {"_ZTVN2rk12_GLOBAL__N_110CallMemoryE", "vtable for CallMemory", "a vtable"},
    {"_ZN2rkL15kmem_exhaustionE.0", "kmem_exhaustion.0", "a numbered copy"},
    {"fork_trampoline", nullptr, "an assembler name"},
};

TEST_F(DbNamesTest, EachKernelSymbolPrintsByItsNameInTheCode) {
    for (const NameCase& c : kNames) {
        db_sym_t sym = symbol(c.mangled);
        ASSERT_NE(sym, nullptr) << c.mangled << " (" << c.what << ") is not in the kernel: take another";
        EXPECT_EQ(str(db_names_printed(sym)), str(c.printed)) << c.what;
        bool qualified = c.printed != nullptr && strncmp(c.printed, "rk::", 4) == 0;
        EXPECT_EQ(db_names_ambiguous(sym), qualified) << c.what;
    }
}

struct LookupCase {
    const char* typed;
    const char* found;  // the printed name of what it finds; null: nothing
};

const LookupCase kLookups[] = {
    {"tsleep", "tsleep"},
    {"rk::tsleep", "tsleep"},
    {"CallMemory::read", "CallMemory::read"},
    {"rk::rn_impl::node_alloc", "rn_impl::node_alloc"},
    {"rk::__set_sysctl_set_0", "rk::__set_sysctl_set_0"},
    {"rk::(anonymous namespace)::__set_sysctl_set_0", "rk::(anonymous namespace)::__set_sysctl_set_0"},
    {"rk::assert_failed(char const*, char const*, int)", "rk::assert_failed(char const*, char const*, int)"},
    {"tsleep(", nullptr},
    {"tslee", nullptr},
    {"rk::", nullptr},
    {"rk::rk::tsleep", nullptr},
    {"", nullptr},
};

TEST_F(DbNamesTest, NamesAsTypedFindTheirSymbol) {
    for (const LookupCase& c : kLookups) EXPECT_EQ(str(db_names_printed(db_names_lookup(c.typed))), str(c.found)) << c.typed;
    // An overloaded short name finds one of its symbols.
    std::string any = str(db_names_printed(db_names_lookup("assert_failed")));
    EXPECT_EQ(any.rfind("rk::assert_failed(", 0), 0u) << any;
}

// Over the table: a printed name finds a symbol printed so, and a name printed short is
// printed by no other symbol.
TEST_F(DbNamesTest, EveryPrintedNameReadsBackAndShortOnesAreUnique) {
    std::map<std::string, int> shorts;
    uint32_t n = word_at(block, 0) / sizeof(Elf32_Sym), named = 0;
    for (uint32_t i = 0; i < n; i++) {
        db_sym_t sym = block.data() + 4 + i * sizeof(Elf32_Sym);
        const char* printed = db_names_printed(sym);
        if (printed == nullptr) continue;
        // Every lookup scans the table: a seventh of them is enough and stays quick.
        if (named++ % 7 == 0) EXPECT_STREQ(db_names_printed(db_names_lookup(printed)), printed);
        if (!db_names_ambiguous(sym)) shorts[printed]++;
        else EXPECT_NE(str(db_names_short(sym)), printed);
    }
    EXPECT_GT(named, 1000u);
    for (const auto& [name, count] : shorts) EXPECT_EQ(count, 1) << name;
}

// A damaged names part is refused whole: nothing prints from it.
TEST_F(DbNamesTest, DamagedNamesPartIsRefused) {
    uint32_t symsz = word_at(block, 0), strsz = word_at(block, 4 + symsz);
    size_t names_at = (4 + symsz + 4 + strsz + 3) & ~size_t{3};
    size_t offs_at = names_at + 4;
    struct Damage {
        const char* what;
        size_t cut;                    // bytes kept (0: all)
        size_t at;                     // the word changed when nothing is cut
        uint32_t value;
    } damages[] = {
        {"no names part (the older block)", names_at, 0, 0},
        {"the names part cut short", block.size() - 1, 0, 0},
        {"a size past the block", 0, names_at, 0xfffffff0u},
        {"a size too small for the offsets", 0, names_at, 8},
        {"an offset past the names", 0, offs_at + 4, word_at(block, names_at)},
        {"a symbol size that is no multiple of a symbol", 0, 0, symsz + 1},
    };
    db_sym_t tsleep = symbol("_ZN2rk6tsleepEPKviPKci");
    for (const Damage& d : damages) {
        std::vector<char> bad(block.begin(), block.begin() + static_cast<long>(d.cut != 0 ? d.cut : block.size()));
        if (d.cut == 0) memcpy(bad.data() + d.at, &d.value, sizeof d.value);
        EXPECT_FALSE(db_names_attach(bad.data(), bad.size())) << d.what;
        EXPECT_EQ(db_names_printed(tsleep), nullptr) << d.what;
        EXPECT_EQ(db_names_lookup("tsleep"), nullptr) << d.what;
    }
    EXPECT_FALSE(db_names_attach(nullptr, 0));
}

}  // namespace
}  // namespace rk
