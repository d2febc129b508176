// The MCS control board ("Miscellaneous Control Subsystem"): its FPGA window (byte registers,
// word-aligned accesses), the node "mcs" (major 205) whose minor selects the sub-device
// (0 window, 1 iic, 2 cmb, 3 craft), chassis events as signals and the chassis tests the
// board identification asks. The PCI glue maps the window and calls mcs_board_attach.
#pragma once

#include "chassis/crv_cboard.h"
#include "chassis/crv_mastership.h"
#include "kern/types.h"

namespace rk {

struct cdevsw;

constexpr int MCS_CDEV_MAJOR = 205;
constexpr uint16_t MCS_PCI_DEVICE = 3;
constexpr uint32_t MCS_WINDOW_END = 328;  // window accesses: offset + length - 4 <= this

enum : uint32_t {
    MCS_PRESENCE = 0x20, MCS_ID = 0x24, MCS_SFM = 0x28, MCS_REG_2C = 0x2c, MCS_BUTTONS = 0x48, MCS_MSHIP_CONF = 0x60,
    MCS_REG_68 = 0x68, MCS_INTR_STATUS = 0x100, MCS_INTR_ENABLE = 0x104, MCS_IIC_S0 = 0x130, MCS_IIC_S1 = 0x134,
    MCS_IIC_GROUP = 0x138, MCS_RESET = 0x140, MCS_PUSH = 0x148,
};
constexpr uint32_t MCS_INTR_STRIDE = 8;  // low, mid and high bytes of the status and enable words
constexpr uint8_t MCS_PRESENCE_SLOT = 0x04;

extern const crv_fpga_ops* mcs_fpga_map;
uint8_t mcs_rd8(uint32_t off);
void mcs_wr8(uint32_t off, uint8_t v);
extern cdevsw mcs_cdevsw;
extern cb_sigp* mcs_sigps;
extern int mcs_devsw_installed;
extern const cb_subdev mcs_cmb_sw, mcs_craft_sw;
constexpr uint32_t MCS_EVENT_CRAFT = 0x100;  // the panel came or went

[[nodiscard]] int mcs_board_attach(const crv_fpga_ops* window);
void mcs_intr(void* arg);
int mcs_brell_get_re_id();
int mcs_in_vaske_chassis();  // 1 vaske chassis, 0 not, -1 window not mapped
void mcsremove_sigp(proc* p);
void mcs_forget();  // tests

constexpr u_long MCSIOC_RD1 = 0x40046d01;   // _IOR int: bytes 0x24, SFM presence, 0x20, 0x2c
constexpr u_long MCSIOC_RD2 = 0x40046d02;   // _IOR int: 16 bits 0x40, byte 0x44
constexpr u_long MCSIOC_WR3 = 0x80046d03;
constexpr u_long MCSIOC_RD4 = 0x40016d04;   // byte 0x60
constexpr u_long MCSIOC_WR5 = 0x80016d05;
constexpr u_long MCSIOC_RD6 = 0x40026d06;   // u16: byte 0x68
constexpr u_long MCSIOC_WR7 = 0x80016d07;   // byte 0x68, written as 16 bits
constexpr u_long MCSIOC_RDSEL = 0xc0106d08;  // 16 bytes: flag byte selects the fields
constexpr u_long MCSIOC_WRSEL = 0xc0106d09;
constexpr u_long MCSIOC_RD10 = 0x40016d0a;  // byte 0x140
constexpr u_long MCSIOC_WR11 = 0x80016d0b;
constexpr u_long MCSIOC_BUTTONS = 0x40026d0c, MCSIOC_SIGREG = 0x80086d0d, MCSIOC_EVENTS = 0x40046d0e,
                 MCSIOC_EVCLEAR = 0x80046d0f;

using mcs_sel = crv_sel;

}  // namespace rk
