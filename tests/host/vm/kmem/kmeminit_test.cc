// Sizing of the kernel malloc map and its size classes from memory and the tunable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"
#include "vm/page/vm_page.h"

namespace rk {

extern int nmbclusters, nmbufs;

namespace {

// Kernel environment with one entry, or none.
class Env {
public:
    explicit Env(const char* entry) {
        if (entry != nullptr) {
            buf_ = std::string(entry) + '\0' + '\0';
            kern_envp = buf_.data();
        }
    }
    ~Env() { kern_envp = nullptr; }

private:
    std::string buf_;
};

TEST(KmemSize, FromPhysicalMemoryAndTheTunable) {
    struct Case {
        u_int pages;
        const char* env;
        vm_size_t want;
    } cases[] = {
        {8192, nullptr, 0xc00000},                   // 32 MB: at least 12 MiB
        {65536, nullptr, 0x10000000 / 3},            // 256 MB: a third
        {262144, nullptr, 0xfa00000},                // 1 GB: at most 250 MiB
        {1024, nullptr, 0x800000},                   // 4 MB: twice memory, as half of 12 MiB is more
        {65536, "kern.vm.kmem.size=0x800000", 0x800000},   // the tunable skips the bounds
        {8192, "kern.vm.kmem.size=0x10000000", 0x4000000}, // but not twice memory
        {65536, "kern.vm.kmem.size=12x", 0x10000000 / 3},  // an invalid one is ignored
        {65536, "kern.vm.kmem.size=0x100000", 0x100000},   // the least it may ask
    };
    for (const Case& c : cases) {
        Env env(c.env);
        EXPECT_EQ(kmem_size_for(c.pages), c.want) << c.pages << " " << (c.env ? c.env : "");
    }
    host::console_take();
    // Too small to give a type a limit: said, and the default used.
    for (const char* e : {"kern.vm.kmem.size=0", "kern.vm.kmem.size=1", "kern.vm.kmem.size=0xfffff",
                          "kern.vm.kmem.size=-4096"}) {
        Env env(e);
        EXPECT_EQ(kmem_size_for(65536), 0x10000000u / 3) << e;
        EXPECT_NE(host::console_take().find("kern.vm.kmem.size="), std::string::npos) << e;
    }
}

// A second kmeminit in this process, on a larger machine with packet-buffer pools: the map
// holds both, and blocks come from it.
TEST(Kmeminit, SizesTheMapAndTheClasses) {
    Env env("kern.vm.kmem.size=0x11000000");  // 272 MiB: room for more than 0xffff pages
    nmbclusters = 100;
    nmbufs = 401;
    kmeminit(nullptr);
    nmbclusters = nmbufs = 0;
    EXPECT_EQ(vm_kmem_size, 0x11000000u);
    // 100 clusters and 401 mbufs take 307456 bytes: 75 whole pages more.
    EXPECT_EQ(static_cast<vm_size_t>(kmemlimit - kmembase), 0x11000000u + 75 * PAGE_SIZE);
    struct Class {
        int n, per_page;
    } classes[] = {{4, 256}, {8, 16}, {11, 2}, {12, 1}, {13, 1}, {19, 1}};
    for (const Class& c : classes) {
        EXPECT_EQ(bucket[c.n].kb_elmpercl, c.per_page) << c.n;
        EXPECT_EQ(bucket[c.n].kb_highwat, 5 * c.per_page) << c.n;
    }

    malloc_type type[1] = {{nullptr, 0, 0, 0, 0, 0, 0, M_MAGIC, "test", 0, 0}};
    char* p = static_cast<char*>(malloc(100, type, M_WAITOK));
    EXPECT_TRUE(p >= kmembase && p < kmemlimit);
    EXPECT_EQ(type->ks_limit, 0x11000000 / 2);
    free(p, type);
    // More pages than a usage record can count.
    EXPECT_PANIC(malloc(0xffff * PAGE_SIZE + 1, type, M_WAITOK), "malloc: allocation too large");
}

}  // namespace
}  // namespace rk
