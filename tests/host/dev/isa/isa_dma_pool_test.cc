// The ISA DMA pool taken at VM start-up: when the floppy's bounce buffer is asked for later,
// ordinary memory lies above 16 MB and no contiguous memory is left below it, the pool
// still serves; without the pool the request fails as it used to. A binary of its own: the
// pool lives for the whole run.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "busdma_host.h"
#include "dev/isa/isavar.h"
#include "host.h"

namespace rk {
namespace {

std::vector<std::pair<u_int, uint8_t>> writes;
uint8_t dma_in(u_int) { return 0xff; }
void dma_out(u_int port, uint8_t v) { writes.emplace_back(port, v); }

TEST(IsaDmaPool, TheBounceBufferComesFromThePoolTakenAtStartUp) {
    isa_dma_ports = {dma_in, dma_out};
    host::dma_machine = {};
    host::console_take();
    // Nothing contiguous left when channel 3 asks: it fails, as before the pool.
    host::dma_machine.contig_pages = 0;
    isa_dmainit(3, 1024);
    EXPECT_NE(host::console_take().find("isa_dmainit(3, 1024) failed\n"), std::string::npos);

    // The pool is taken while memory is free, then everything is used up.
    host::dma_machine.contig_pages = 8;
    isa_dma_reserve();
    EXPECT_EQ(host::dma_machine.last_high, (16u << 20) - 1) << "below 16 MB";
    EXPECT_EQ(host::dma_machine.last_boundary, 0x10000u);
    EXPECT_EQ(host::dma_machine.contig_pages, 0);
    isa_dma_reserve();  // once only
    EXPECT_EQ(host::dma_machine.contig_pages, 0);

    isa_dmainit(2, 1024);
    EXPECT_EQ(host::console_take(), "") << "served by the pool";
    // A transfer that must bounce lands in the pool, at physical 0x10000.
    alignas(4096) static uint8_t buf[2 * 4096];
    auto va = reinterpret_cast<vm_offset_t>(buf);
    host::dma_machine.pages[va] = 0x2f000;
    host::dma_machine.pages[va + 4096] = 0x30000;
    ASSERT_EQ(isa_dma_acquire(2), 0);
    isa_dmastart(ISADMA_WRITE, reinterpret_cast<caddr_t>(buf) + 4096 - 256, 512, 2);
    ASSERT_GE(writes.size(), 5u);
    EXPECT_EQ(writes[2], std::make_pair(0x04u, uint8_t{0x00}));
    EXPECT_EQ(writes[3], std::make_pair(0x04u, uint8_t{0x00}));
    EXPECT_EQ(writes[4], std::make_pair(0x81u, uint8_t{0x01})) << "page 1: physical 0x10000";
    isa_dmadone(ISADMA_WRITE, reinterpret_cast<caddr_t>(buf) + 4096 - 256, 512, 2);
    isa_dma_release(2);

    // The pool's 32 KB are handed out and then no more.
    isa_dmainit(6, 30 * 1024);
    EXPECT_EQ(host::console_take(), "");
    isa_dmainit(7, 4096);
    EXPECT_NE(host::console_take().find("isa_dmainit(7, 4096) failed\n"), std::string::npos);
    host::dma_machine.pages.clear();
}

}  // namespace
}  // namespace rk
