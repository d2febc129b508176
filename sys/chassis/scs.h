// The SCS control board: its FPGA window (32-bit registers), the node "scs" (major 208) whose
// minor selects the sub-device (0 window, 1 iic, 2 gbus, 3 craft, 4 cmb), chassis events as
// signals and the I2C steering semaphore the SCS GBUS node hands out.
#pragma once

#include "chassis/crv_cboard.h"
#include "chassis/crv_mastership.h"
#include "chassis/crv_slots.h"
#include "kern/types.h"

namespace rk {

struct cdevsw;

constexpr int SCS_CDEV_MAJOR = 208;
constexpr uint16_t SCS_PCI_DEVICE = 13;
constexpr uint32_t SCS_WINDOW_END = 848;  // window accesses: offset + length - 4 <= this

enum : uint32_t {
    SCS_INTR_STATUS = 0x80, SCS_INTR_ENABLE = 0x88, SCS_PRESENCE = 0xc8, SCS_MSHIP_CONF = 0x180, SCS_REG_188 = 0x188,
    SCS_REG_B0 = 0xb0, SCS_IIC_GROUP = 0xc0, SCS_IIC_REG = 0x280, SCS_IIC_DATA = 0x288, SCS_IIC_CMD = 0x290,
    SCS_PUSH = 0x300,
};
// The PCF8584's registers through the slow bus: the command register's busy bit and commands.
constexpr uint32_t SCS_IIC_BUSY = 0x02, SCS_IIC_WRITE = 6, SCS_IIC_READ = 7;
constexpr uint32_t SCS_INTR_STRIDE = 0x10;
constexpr uint32_t SCS_PRESENCE_SLOT = 0x08;

extern const crv_fpga_ops* scs_fpga_map;
uint32_t scs_rd(uint32_t off);
void scs_wr(uint32_t off, uint32_t v);
extern cdevsw scs_cdevsw;
extern cb_sigp* scs_sigps;
extern int scs_devsw_installed;
extern pid_t scs_iic_steer_sema;
extern const cb_subdev scs_gbus_sw, scs_craft_sw, scs_cmb_sw;
constexpr uint32_t SCS_EVENT_CRAFT = 0x1;  // the panel came or went
constexpr uint32_t SCS_PRESENCE_PANEL = 0x80;

[[nodiscard]] int scs_board_attach(const crv_fpga_ops* window);
void scs_intr(void* arg);
int scs_get_re_id();
void scsremove_sigp(proc* p);
// The steering semaphore for a slot's process (flag 4 marks the slot); EAGAIN without wait.
[[nodiscard]] int scs_get_iic_steer(crv_slot* slot, bool wait);
[[nodiscard]] int scs_rel_iic_steer(crv_slot* slot);
void scs_forget();  // tests
// A PCF8584 register through the slow bus: -1 (printed) when the bus stays busy; a read that
// times out gives 0xff.
int scs_iic_ctlr_reg_write(int reg, uint8_t value);
uint8_t scs_iic_ctlr_reg_read(int reg);

// The SCS's GBUS word functions: 0 or EIO (logged).
[[nodiscard]] int scs_gbus_write_word(const char* msg, uint32_t device, uint32_t offset, uint32_t value);
[[nodiscard]] int scs_gbus_read_word(const char* msg, uint32_t device, uint32_t offset, uint32_t* out);
void scs_gbus_forget();  // tests
extern crv_buslock scs_gbus_lock;  // the GBUS node's lock, which the craft panel takes too
extern int scs_gbus_init_done;

constexpr u_long SCSIOC_RD1 = 0x400c6d01;   // 12 bytes: 0xc8, 0xd0, 0xe0
constexpr u_long SCSIOC_RD2 = 0x40146d02;   // 20 bytes: 0x120, 0x130, 0x108, 0x118, 0x128
constexpr u_long SCSIOC_WR3 = 0x80146d03;
constexpr u_long SCSIOC_RD4 = 0x40046d04;   // word 0x180
constexpr u_long SCSIOC_WR5 = 0x80046d05;
constexpr u_long SCSIOC_RD6 = 0x40046d06;   // word 0x188
constexpr u_long SCSIOC_RDSEL = 0xc0106d08;
constexpr u_long SCSIOC_WRSEL = 0xc0106d09;
constexpr u_long SCSIOC_RD10 = 0x40046d0a;  // word 0xb0
constexpr u_long SCSIOC_WR11 = 0x80046d0b;
constexpr u_long SCSIOC_SIGREG = 0x80086d0d, SCSIOC_EVENTS = 0x40046d0e, SCSIOC_EVCLEAR = 0x80046d0f;

}  // namespace rk
