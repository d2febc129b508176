// The kernel environment's lookups and sysctl, and the loader's preloaded-file records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "kern/linker/linker_preload.h"
#include "kern/start/kern_environment.h"
#include "kern/systm.h"

namespace rk {
namespace {

// An environment laid out as the loader leaves it: 0-terminated entries, then an empty one.
class EnvTest : public ::testing::Test {
protected:
    void set(std::initializer_list<std::string> entries) {
        env_.clear();
        for (const auto& e : entries) env_.insert(env_.end(), e.c_str(), e.c_str() + e.size() + 1);
        env_.push_back('\0');
        kern_envp = env_.data();
    }
    void TearDown() override { kern_envp = nullptr; }
    std::vector<char> env_;
};

TEST_F(EnvTest, Lookups) {
    set({"kern.ipc.nmbclusters=4096", "hw.physmem=64M", "verbose", "a=first", "a=second",
         "hex=0x10", "oct=010", "empty=", "big=0x100000001", "neg=-7"});
    EXPECT_STREQ(getenv("a"), "first");
    EXPECT_STREQ(getenv("verbose"), "");  // a bare name has an empty value
    EXPECT_EQ(getenv("hw"), nullptr);     // names match whole
    EXPECT_EQ(getenv("kern.ipc.nmbclusters=4096"), nullptr);
    EXPECT_EQ(getenv("missing"), nullptr);

    struct Case { const char* name; int ret; quad_t value; } cases[] = {
        {"kern.ipc.nmbclusters", 1, 4096}, {"hw.physmem", 0, -1}, {"hex", 1, 16},
        {"oct", 1, 8}, {"empty", 0, -1}, {"verbose", 0, -1}, {"missing", 0, -1},
        {"big", 1, 0x100000001ll}, {"neg", 1, -7},
    };
    for (const auto& c : cases) {
        quad_t q = -1;
        EXPECT_EQ(getenv_quad(c.name, &q), c.ret) << c.name;
        EXPECT_EQ(q, c.value) << c.name;  // unchanged on failure
    }
    int i = -1;
    EXPECT_EQ(getenv_int("big", &i), 1);
    EXPECT_EQ(i, 1);  // the low 32 bits
    i = -1;
    EXPECT_EQ(getenv_int("hw.physmem", &i), 0);
    EXPECT_EQ(i, -1);
}

TEST_F(EnvTest, NoEnvironment) {
    quad_t q = 3;
    EXPECT_EQ(getenv("x"), nullptr);
    EXPECT_EQ(getenv_quad("x", &q), 0);
    const char* e = nullptr;
    int path[2] = {1, 0};
    EXPECT_EQ(sysctl_kernenv(path, 2, &e), ENOENT);
    set({});
    EXPECT_EQ(getenv("x"), nullptr);
    EXPECT_EQ(sysctl_kernenv(path, 2, &e), ENOENT);
}

TEST_F(EnvTest, WalkAndSysctl) {
    set({"one=1", "two", "three=3"});
    std::vector<std::string> seen;
    for (char* e = kern_envp; e != nullptr; e = kernenv_next(e)) seen.push_back(e);
    EXPECT_EQ(seen, (std::vector<std::string>{"one=1", "two", "three=3"}));

    const char* e = nullptr;
    int path[3] = {1, 2, 0};
    EXPECT_EQ(sysctl_kernenv(path, 2, &e), 0);
    EXPECT_STREQ(e, "three=3");
    path[1] = 0;
    EXPECT_EQ(sysctl_kernenv(path, 2, &e), 0);
    EXPECT_STREQ(e, "one=1");
    path[1] = 3;
    EXPECT_EQ(sysctl_kernenv(path, 2, &e), ENOENT);
    path[1] = -1;
    EXPECT_EQ(sysctl_kernenv(path, 2, &e), ENOENT);
    EXPECT_EQ(sysctl_kernenv(path, 1, &e), EINVAL);
    EXPECT_EQ(sysctl_kernenv(path, 3, &e), EINVAL);
}

// Metadata as the loader writes it: {type, size, data} records padded to 4 bytes.
class PreloadTest : public ::testing::Test {
protected:
    void rec(uint32_t type, const void* data, uint32_t size) {
        size_t at = words_.size();
        words_.resize(at + 2 + (size + 3) / 4, 0);
        words_[at] = type;
        words_[at + 1] = size;
        if (size != 0) std::memcpy(&words_[at + 2], data, size);
    }
    void str(uint32_t type, const char* s) { rec(type, s, static_cast<uint32_t>(std::strlen(s) + 1)); }
    void word(uint32_t type, uint32_t v) { rec(type, &v, 4); }
    void file(const char* name, const char* type, uint32_t addr, uint32_t size) {
        str(MODINFO_NAME, name);
        str(MODINFO_TYPE, type);
        word(MODINFO_ADDR, addr);
        word(MODINFO_SIZE, size);
    }
    void finish() {
        rec(MODINFO_END, nullptr, 0);
        preload_metadata = reinterpret_cast<caddr_t>(words_.data());
    }
    void SetUp() override {
        file("/kernel", "elf kernel", 0x100000, 0x200000);
        word(MODINFO_METADATA | MODINFOMD_SSYM, 0x300000);
        word(MODINFO_METADATA | MODINFOMD_ESYM, 0x340000);
        file("/modules/if_fxp.ko", "elf module", 0x400000, 0x5000);
        file("/boot/mfsroot", "md_image", 0x500000, 0x100000);
        file("/modules/ipfw.ko", "elf module", 0x600000, 0x3000);
        finish();
    }
    void TearDown() override { preload_metadata = nullptr; }
    static const char* name_of(caddr_t f) { return f ? f + 8 : "(none)"; }
    static uint32_t info_word(caddr_t f, uint32_t type) {
        caddr_t p = preload_search_info(f, type);
        return p ? *reinterpret_cast<uint32_t*>(p) : 0;
    }
    std::vector<uint32_t> words_;
};

TEST_F(PreloadTest, Searches) {
    caddr_t k = preload_search_by_name("/kernel");
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(preload_search_info(k, MODINFO_TYPE), "elf kernel");
    EXPECT_EQ(info_word(k, MODINFO_METADATA | MODINFOMD_ESYM), 0x340000u);
    EXPECT_EQ(info_word(k, MODINFO_SIZE), 0x200000u);

    caddr_t md = preload_search_by_type("md_image");
    EXPECT_STREQ(name_of(md), "/boot/mfsroot");
    EXPECT_EQ(info_word(md, MODINFO_ADDR), 0x500000u);
    // A file's records end at the next name: the mfsroot has no symbol table.
    EXPECT_EQ(preload_search_info(md, MODINFO_METADATA | MODINFOMD_SSYM), nullptr);
    EXPECT_EQ(preload_search_by_name("/modules/none.ko"), nullptr);
    EXPECT_EQ(preload_search_by_type("elf obj"), nullptr);

    std::vector<std::string> names;
    for (caddr_t f = preload_search_next_name(nullptr); f; f = preload_search_next_name(f))
        names.push_back(name_of(f));
    EXPECT_EQ(names, (std::vector<std::string>{"/kernel", "/modules/if_fxp.ko", "/boot/mfsroot",
                                               "/modules/ipfw.ko"}));
}

TEST_F(PreloadTest, DeletedFileIsNoLongerSeen) {
    preload_delete_name("/modules/if_fxp.ko");
    EXPECT_STREQ(name_of(preload_search_by_type("elf module")), "/modules/ipfw.ko");
    EXPECT_EQ(preload_search_by_name("/modules/if_fxp.ko"), nullptr);
    EXPECT_STREQ(name_of(preload_search_next_name(preload_search_by_name("/kernel"))), "/boot/mfsroot");
    // Only that file's records changed.
    EXPECT_EQ(info_word(preload_search_by_name("/kernel"), MODINFO_METADATA | MODINFOMD_ESYM), 0x340000u);
    EXPECT_EQ(info_word(preload_search_by_name("/boot/mfsroot"), MODINFO_SIZE), 0x100000u);
    preload_delete_name("/modules/none.ko");  // nothing to do
}

TEST_F(PreloadTest, RelocateMovesAddressesOnly) {
    preload_bootstrap_relocate(0xc0000000);
    caddr_t k = preload_search_by_name("/kernel");
    EXPECT_EQ(info_word(k, MODINFO_ADDR), 0xc0100000u);
    EXPECT_EQ(info_word(k, MODINFO_METADATA | MODINFOMD_SSYM), 0xc0300000u);
    EXPECT_EQ(info_word(k, MODINFO_METADATA | MODINFOMD_ESYM), 0xc0340000u);
    EXPECT_EQ(info_word(k, MODINFO_SIZE), 0x200000u);
    EXPECT_EQ(info_word(preload_search_by_name("/modules/ipfw.ko"), MODINFO_ADDR), 0xc0600000u);
}

TEST_F(PreloadTest, ARecordSizeThatWrapsEndsTheWalk) {
    for (uint32_t size : {0xfffffff8u, 0xfffffff5u, 0xfffffffcu, 0xffffffffu}) {
        words_.clear();
        file("/kernel", "elf kernel", 0x100000, 0x200000);
        words_.insert(words_.end(), {MODINFO_METADATA | MODINFOMD_SSYM, size, 0, 0});
        file("/boot/mfsroot", "md_image", 0x500000, 0x100000);
        finish();
        EXPECT_STREQ(name_of(preload_search_by_name("/kernel")), "/kernel");
        EXPECT_EQ(preload_search_by_name("/boot/mfsroot"), nullptr) << size;
        EXPECT_EQ(preload_search_by_type("md_image"), nullptr) << size;
        EXPECT_EQ(preload_search_next_name(preload_search_by_name("/kernel")), nullptr);
        EXPECT_EQ(info_word(preload_search_by_name("/kernel"), MODINFO_METADATA | MODINFOMD_ESYM), 0u);
        preload_bootstrap_relocate(0xc0000000);
        preload_delete_name("/nothing");
    }
}

TEST(PreloadNone, EverySearchIsEmpty) {
    preload_metadata = nullptr;
    EXPECT_EQ(preload_search_by_name("/kernel"), nullptr);
    EXPECT_EQ(preload_search_by_type("elf kernel"), nullptr);
    EXPECT_EQ(preload_search_next_name(nullptr), nullptr);
    EXPECT_EQ(preload_search_info(nullptr, MODINFO_NAME), nullptr);
    preload_delete_name("/kernel");
    preload_bootstrap_relocate(0x1000);
}

}  // namespace
}  // namespace rk
