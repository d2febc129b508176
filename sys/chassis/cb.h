// The CB control board: its FPGA window (byte registers), the node "cb" (major 206) whose minor
// selects the sub-device (0 window, 1 iic, 2 gbus, 3 craft, 4 spi), chassis events delivered
// as signals, and the button poller "cb_poll". The PCI glue maps the window and calls
// cb_board_attach; the interrupt handler runs at the network level.
#pragma once

#include "chassis/crv_cboard.h"
#include "chassis/crv_mastership.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct specinfo;
struct uio;
struct cdevsw;

constexpr int CB_CDEV_MAJOR = 206;
constexpr uint16_t CB_PCI_VENDOR = 0x1b7e;  // the maker's PCI vendor id (a build constant)
constexpr uint16_t CB_PCI_DEVICE = 6;
constexpr uint32_t CB_WINDOW_END = 0xe800;  // window accesses: offset + length - 4 <= this

// Registers (byte offsets in the window).
enum : uint32_t {
    CB_GBUS_STATUS = 0x08, CB_GBUS_INTR = 0x0c, CB_GBUS_INTR_ENABLE = 0x10, CB_GBUS_ERR_ADDR = 0x14,
    CB_GBUS_DATA = 0x18, CB_PRESENCE = 0x20, CB_CHASSIS = 0x28, CB_MSHIP_CONF = 0x90,
    CB_INTR_STATUS_LO = 0xb0, CB_INTR_ENABLE_LO = 0xb4, CB_INTR_STATUS_HI = 0xb8, CB_INTR_ENABLE_HI = 0xbc,
    CB_IIC_S0 = 0xc0, CB_IIC_S1 = 0xc4, CB_IIC_GROUP = 0xc8, CB_RESET = 0xd0, CB_IIC_PUSH = 0xd8,
};
constexpr uint8_t CB_PRESENCE_SLOT = 0x04, CB_PRESENCE_FPM = 0x40, CB_MSHIP_GRANT = 0x10;

// The window as the drivers reach it: the PCI mapping, or a model in the test kernel.
extern const crv_fpga_ops* cb_fpga_map;
uint8_t cb_rd8(uint32_t off);
void cb_wr8(uint32_t off, uint8_t v);
uint16_t cb_rd16(uint32_t off);
void cb_wr16(uint32_t off, uint16_t v);
uint32_t cb_rd32(uint32_t off);
void cb_wr32(uint32_t off, uint32_t v);
bool cb_master();  // this engine holds the mastership grant

extern const cb_subdev cb_gbus_sw, cb_craft_sw, cb_spi_sw;
extern cdevsw cb_cdevsw;

// Attaches the board on a mapped window: 0, or an error with nothing installed.
[[nodiscard]] int cb_board_attach(const crv_fpga_ops* window);
void cb_intr(void* arg);
int cb_srl_get_re_id();

// Chassis events as signals.
extern cb_sigp* cb_sigps;
void cbremove_sigp(proc* p);

// The front-panel buttons (kept by "cb_poll").
enum : uint16_t { CB_BTN_CB0 = 0x1, CB_BTN_CB1 = 0x2, CB_BTN_SCGA = 0x40, CB_BTN_SCGB = 0x80, CB_BTN_FPM = 0x100 };
extern uint16_t button_status;
extern int cb_buttons_enabled;
extern int cb_opened;
extern int cb_devsw_installed;
// One round of the poller (after its one-second sleep); the slaves' error counts persist.
void cb_poll_once();
void cb_poll_forget();  // tests: the poller's state back to boot

// Group 'm' commands of the node.
constexpr u_long CBIOC_BUTTONS = 0x40026d0c;    // _IOR('m', 12, u16)
constexpr u_long CBIOC_SIGREG = 0x80086d0d;     // _IOW('m', 13, {int mask, int signal})
constexpr u_long CBIOC_EVENTS = 0x40046d0e;     // _IOR('m', 14, int)
constexpr u_long CBIOC_EVCLEAR = 0x80046d0f;    // _IOW('m', 15, int)
constexpr u_long CBIOC_RD1 = 0x40036d01;        // _IOR 3 bytes: 0x24, 0x20, 0x28
constexpr u_long CBIOC_RD2 = 0x40086d02;        // _IOR 8 bytes: word 0x30, byte 0x34
constexpr u_long CBIOC_WR3 = 0x80086d03;        // _IOW the same
constexpr u_long CBIOC_RD4 = 0x40016d04;        // byte 0x90
constexpr u_long CBIOC_WR5 = 0x80016d05;
constexpr u_long CBIOC_RD6 = 0x40016d06;        // byte 0x9c
constexpr u_long CBIOC_RD10 = 0x40016d0a;       // byte 0xd0
constexpr u_long CBIOC_WR11 = 0x80016d0b;
constexpr int CB_EVENT_BUTTONS = 0x80000;

using cb_sigreg = crv_sigreg;
struct cb_reg2 {
    uint32_t word;  // 0x30
    uint8_t byte;   // 0x34
    uint8_t pad[3];
};
static_assert(sizeof(cb_reg2) == 8);

// Back to before attach (host tests).
void cb_forget();

}  // namespace rk
