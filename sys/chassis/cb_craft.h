// The craft panel (minor 3 of a control board's node, "craft"): the front panel's 4 x 20
// HD44780-type display, its LEDs and information register, reached over the board's chassis
// bus (the CB's GBUS slave FPM at window offset 0xe000, the MCS's CMB devices, the SCS's GBUS
// device 4). A shadow of the display saves rewriting unchanged characters and lets a
// re-plugged panel be redrawn. One board's panel per chassis: the first to attach keeps it.
#pragma once

#include "chassis/crv_cboard.h"
#include "chassis/crv_slots.h"
#include "kern/types.h"

namespace rk {

struct cdevsw;

constexpr uint32_t FPM_BASE = 0xe000;
enum : uint32_t {
    FPM_INFO = 0x00, FPM_LCD_DATA = 0x20, FPM_LCD_INSTR = 0x40, FPM_LED_RED = 0x60, FPM_LED_GREEN = 0x80,
    FPM_LED_SYSTEM = 0xa0, FPM_LED_SIB_RED = 0xc0, FPM_LED_SIB_GREEN = 0xe0, FPM_POWER = 0x100,
};
// Where a board's panel is and how its bus reaches it.
struct craft_panel {
    const char* board;    // in the dependency messages: "CB FPGA", "MCS", "SCS FPGA"
    const char* bus;      // "GBUS", "CMB"
    const char* bus_err;  // "GBUS write error", "CMB write error"
    crv_buslock* lock;    // the bus node's lock
    const int* bus_ready;
    bool (*mapped)();
    bool (*presence_bit)();
    bool (*master)();  // null: the panel does not need mastership
    [[nodiscard]] int (*write)(const char* msg, uint32_t reg, uint32_t v);
    [[nodiscard]] int (*read)(const char* msg, uint32_t reg, uint8_t* out);
    uint32_t info, data, instr, red, green, system, sib_red, sib_green, power;  // CRAFT_NO_REG: none
    cdevsw* node;
    bool log_absent;  // attach without a panel says so
};
constexpr uint32_t CRAFT_NO_REG = ~0u;
extern const craft_panel cb_panel, mcs_panel, scs_panel;
extern const craft_panel* craft_attached;  // the board whose panel attached, or null
// Minor 3 of each board: the same panel driver on that board's panel.
extern const cb_subdev cb_craft_sw, mcs_craft_sw, scs_craft_sw;

constexpr int CRAFT_COLS = 20, CRAFT_ROWS = 4, CRAFT_CHARS = CRAFT_COLS * CRAFT_ROWS;
constexpr uint32_t LCD_BUSY = 0x80;

extern uint8_t shadow_buf[CRAFT_CHARS];
extern int panel_installed, panel_in_count, panel_init_failed, craft_reads, craft_writes, lcd_busy_err;
extern int custom_char_flag;
extern const uint8_t craft_custom_chars[8][8];
// The controller's address of a display position 0-79.
int log2phy_disp_pos(int pos);
// Waits of 100 us and more sleep (tsleep; tests replace it).
extern int (*craft_sleep)(const void* chan, int pri, const char* wmesg, int timo);

struct craft_stats {
    int32_t reads, writes, lcd_busy_errors, installed, insertions, init_failures, open_slots, reserved;
};
static_assert(sizeof(craft_stats) == 32, "the statistics ioctl copies this out");

constexpr u_long CRAFTIOC_NOWAIT = 0x80047a01, CRAFTIOC_SIZE = 0xc0047a02, CRAFTIOC_DISPLAY = 0x80017a03,
                 CRAFTIOC_RED = 0x80017a04, CRAFTIOC_GREEN = 0x80017a05, CRAFTIOC_SYSTEM = 0x80017a06,
                 CRAFTIOC_INFO = 0xc0047a07, CRAFTIOC_STATS = 0xc0047a08, CRAFTIOC_RD_RED = 0xc0047a09,
                 CRAFTIOC_RD_GREEN = 0xc0047a0a, CRAFTIOC_RD_SYSTEM = 0xc0047a0b, CRAFTIOC_SYSBIT = 0x80017a0c,
                 CRAFTIOC_SIB_RED = 0x80017a0d, CRAFTIOC_RD_SIB_RED = 0xc0047a0e, CRAFTIOC_SIB_GREEN = 0x80017a0f,
                 CRAFTIOC_RD_SIB_GREEN = 0xc0047a10, CRAFTIOC_REINIT = 0x80017a11;
enum : uint8_t {
    CRAFT_CMD_COOKED = 1, CRAFT_CMD_RAW = 2, CRAFT_CMD_CLEAR = 4, CRAFT_CMD_HOME = 8, CRAFT_CMD_ON_BLINK = 16,
    CRAFT_CMD_ON_CURSOR = 32, CRAFT_CMD_OFF = 64, CRAFT_CMD_ON = 128,
};

// The presence check a board's interrupt runs: true when the panel came or went.
bool craft_presence_changed();
void craft_forget();  // tests

}  // namespace rk
