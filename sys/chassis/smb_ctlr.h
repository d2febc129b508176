// The routing engine's SMBus host controller (PIIX4-compatible): one transfer interface for
// the kernel, smb_ctlr_read and smb_ctlr_write. Callers are start-up code and the device
// node, which serialises its users; nothing here locks.
#pragma once

#include "kern/types.h"

namespace rk {

// Controller registers, offsets from the I/O base.
enum : uint16_t { SMB_HST_STS = 0, SMB_HST_CNT = 2, SMB_HST_CMD = 3, SMB_HST_ADD = 4, SMB_HST_D0 = 5, SMB_HST_D1 = 6 };
enum : uint8_t {
    SMB_STS_BUSY = 0x01, SMB_STS_INTR = 0x02, SMB_STS_DEV_ERR = 0x04, SMB_STS_COLLISION = 0x08,
    SMB_STS_FAILED = 0x10, SMB_STS_ANY = 0x1e,
};
enum : uint8_t { SMB_CNT_KILL = 0x02, SMB_CNT_BYTE = 0x04, SMB_CNT_BYTE_DATA = 0x08, SMB_CNT_WORD_DATA = 0x0c, SMB_CNT_START = 0x40 };

// Transfer mode bits.
enum : int { SMB_MODE_CMD = 4, SMB_MODE_BYTE = 8, SMB_MODE_QUIET = 0x10 };

struct smb_softc {
    uint16_t io_base;
    void* dev;  // the PCI device of the controller
};
extern smb_softc smb_sc;
extern int smb_ctlr_initialized;

struct smb_stats {
    int32_t read_bytes;
    int32_t write_bytes;
    int32_t busy_loop_max;
    int32_t stat_loop_max;
    int32_t dev_err;
    int32_t collision;
    int32_t xact_fail;
    int32_t wait_for_busy_max;  // always 0
};
static_assert(sizeof(smb_stats) == 32, "the statistics ioctl copies this out");
extern smb_stats smb_stat;

// 0, ENXIO (not initialised), EIO, or 1 for a "send command" transfer of other than 1 or 2 bytes.
[[nodiscard]] int smb_ctlr_read(int addr, int index, int mode, int count, uint8_t* buf);
[[nodiscard]] int smb_ctlr_write(int addr, int index, int mode, int count, const uint8_t* buf);
[[nodiscard]] int smb_ctlr_get_stats(smb_stats* out);

// Force boards: the host interface off (0) or on (1) around the bit-banged EEPROM access;
// installed by the PCI attach, a no-op elsewhere.
extern void (*smb_cfg_interface_hook)(int on);
void cfg_smb_interface(int on);

// The group selector the device node calls before each transfer, when installed.
extern int (*smb_hw_group_select_vector)(int group);
void chsmb_init();
[[nodiscard]] int chsmb_set_group(int group);

}  // namespace rk
