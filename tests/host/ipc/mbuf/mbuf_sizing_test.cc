// Pool sizing from physical memory and the loader tunables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "mbuf_host.h"

namespace rk {
namespace {

struct SizingCase {
    u_int pages;
    std::vector<std::string> env;
    int clusters, mbufs;
};

TEST(MbufSizing, FromMemoryAndTunables) {
    const SizingCase cases[] = {
        {0, {}, 10000, 40000},
        {65536, {}, 15242, 60968},                 // 256 MiB
        {131072, {}, 20485, 81940},                // 512 MiB
        {249999, {}, 29999, 119996},               // just below the cap
        {250000, {}, 30000, 120000},               // 1,024,000,000 bytes: the extra stops at 20000
        {1048575, {}, 30000, 120000},              // 4 GiB less a page
        {1048576, {}, 30000, 120000},              // 4 GiB: the byte count does not fit 32 bits
        {1048577, {}, 30000, 120000},              // would wrap to a single page's worth
        {0xffffffffu, {}, 30000, 120000},
        {65536, {"kern.ipc.nmbclusters=50000"}, 50000, 200000},
        {65536, {"kern.ipc.nmbufs=300000"}, 15242, 300000},
        {65536, {"kern.ipc.nmbufs=1000"}, 15242, 60968},  // raised to four per cluster
        {131072, {"kern.ipc.nmbclusters=1000"}, 1000, 81940},
        {0, {"kern.ipc.nmbclusters=4096", "kern.ipc.nmbufs=20000"}, 4096, 20000},
        {0, {"kern.ipc.nmbclusters=2000000000"}, 2000000000, 2147483647},  // no wrap to negative
        {0, {"kern.ipc.nmbclusters=64M"}, 10000, 40000},  // not a number: ignored
        // The map never takes more than memory less a quarter (8 MB at least).
        {4096, {}, 2730, 10920},                   // 16 MiB: 8 MiB of pools
        {16384, {}, 11310, 45240},                 // 64 MiB: the default fits
        {4096, {"kern.ipc.nmbclusters=2000"}, 2000, 10920},
        // Under about 11 MB a quarter of memory goes to the pools instead of none.
        {2560, {}, 853, 3412},                     // 10 MiB
        {2048, {}, 682, 2728},                     // 8 MiB
        {1024, {}, 341, 1364},                     // 4 MiB
        {512, {}, 170, 680},                       // 2 MiB
    };
    for (const auto& c : cases) {
        host::set_env(c.env);
        cnt.v_page_count = c.pages;
        mbmap_init(nullptr);
        EXPECT_EQ(nmbclusters, c.clusters) << c.pages << " pages";
        EXPECT_EQ(nmbufs, c.mbufs) << c.pages << " pages";
        EXPECT_LE(static_cast<uint64_t>(nmbclusters) * MCLBYTES + static_cast<uint64_t>(nmbufs) * MSIZE,
                  c.pages != 0 ? mb_map_cap(c.pages) : UINT64_MAX);
    }
    kern_envp = nullptr;
}

TEST(MbufSizing, OutOfRangeTunablesAreSaidAndTheDefaultsKept) {
    const SizingCase cases[] = {
        {65536, {"kern.ipc.nmbclusters=0"}, 15242, 60968},
        {65536, {"kern.ipc.nmbclusters=-5"}, 15242, 60968},
        {65536, {"kern.ipc.nmbclusters=100000"}, 15242, 60968},  // 300 MB of pools on 256 MB
        {65536, {"kern.ipc.nmbufs=-1"}, 15242, 60968},
        {65536, {"kern.ipc.nmbufs=2000000000"}, 15242, 60968},
        {4096, {"kern.ipc.nmbclusters=10000"}, 2730, 10920},
        {4096, {"kern.ipc.nmbclusters=1000", "kern.ipc.nmbufs=40000"}, 1000, 10920},
        {1048576, {"kern.ipc.nmbclusters=200000"}, 30000, 120000},  // past kernel addresses
    };
    host::console_take();
    for (const auto& c : cases) {
        host::set_env(c.env);
        cnt.v_page_count = c.pages;
        mbmap_init(nullptr);
        EXPECT_EQ(nmbclusters, c.clusters) << c.env.back();
        EXPECT_EQ(nmbufs, c.mbufs) << c.env.back();
        EXPECT_NE(host::console_take().find("out of range"), std::string::npos) << c.env.back();
    }
    kern_envp = nullptr;
}

TEST(MbufSizing, MapLargerThanTheKernelMapIsRefusedBeforeAnythingIsBuilt) {
    vm_offset_t min, max;
    if (kmem_map == nullptr) kmem_map = kmem_suballoc(kernel_map, &min, &max, 4u << 20);
    // 2^31 clusters × 2048 bytes wraps to 0 in 32 bits; 1e6 of them wraps to 1.9 GB.
    for (int clusters : {1000000, 2000000000}) {
        nmbclusters = clusters;
        nmbufs = 4000;
        EXPECT_PANIC(mb_map_startup(), "do not fit the kernel memory map");
        EXPECT_EQ(mb_map, nullptr);
        EXPECT_EQ(mclrefcnt, nullptr);
    }
}

}  // namespace
}  // namespace rk
