// The CB's SPI controller (minor 4, "spi"): reads and writes of the paged register space of
// the chassis's SPI target chips, at most 8 bytes a transfer, 8 slots. A process may keep the
// bus across transfers with the multi-access semaphore.
#pragma once

#include "kern/types.h"

namespace rk {

// Controller registers (bytes of the CB window). The direct-access registers are ours.
enum : uint32_t {
    SPI_CTL = 0x50, SPI_CMD = 0x54, SPI_ADDR = 0x58, SPI_RDATA = 0x60, SPI_WDATA = 0x64,
    SPI_DA_ADDR = 0x68, SPI_DA_DATA = 0x6c, SPI_DA_CTL = 0x70, SPI_PUSH = 0xd8,
};
constexpr uint8_t SPI_CTL_BUSY = 0x02;
// Target registers.
enum : uint8_t { SPI_TGT_STATUS = 1, SPI_TGT_PAGE = 0xff, SPI_TGT_XFER = 0xfe, SPI_TGT_RDATA = 0xf0 };
constexpr uint8_t SPI_TGT_BUSY = 0x80, SPI_TGT_ACK = 0x20;
constexpr int SPI_MAX_XFER = 8, SPI_WAIT_POLLS = 1000, SPI_ACK_POLLS = 1001;

constexpr uint8_t spi_read_cmd(int chip) { return static_cast<uint8_t>((chip & 7) * 2 + 0x60); }
constexpr uint8_t spi_write_cmd(int chip) { return static_cast<uint8_t>((chip & 7) * 2 + 0x61); }

struct spi_stats {
    int32_t reads, writes, poll_max, wait_timeouts, tgt_ack_poll_max, tgt_ack_poll_timeouts, open_slots;
};
static_assert(sizeof(spi_stats) == 28, "the statistics ioctl copies this out");
extern spi_stats spi_stat;

constexpr u_long SPIIOC_NOWAIT = 0x80047a01, SPIIOC_TARGET = 0x80047a02, SPIIOC_STATS = 0xc0047a03,
                 SPIIOC_MULTI = 0x80047a04, SPIIOC_UNMULTI = 0x20007a05, SPIIOC_DA_WRITE = 0x80047a06,
                 SPIIOC_DA_READ = 0xc0027a07;
constexpr uint8_t SPI_DA_CMD_WRITE = 6, SPI_DA_CMD_READ = 7;

void spi_forget();  // tests

}  // namespace rk
