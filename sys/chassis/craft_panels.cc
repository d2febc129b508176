// Where each control board's craft panel is: the CB's and the SCS's on a GBUS slave (and only
// while this engine holds the mastership grant), the MCS's on CMB devices.
#include "chassis/cb.h"
#include "chassis/cb_craft.h"
#include "chassis/cb_gbus.h"
#include "chassis/cmb_node.h"
#include "chassis/mcs.h"
#include "chassis/mcs_cmb.h"
#include "chassis/scs.h"

namespace rk {

namespace {

constexpr uint32_t SCS_PANEL_DEVICE = 4;
constexpr uint32_t SCS_MSHIP_GRANT = 0x10;
constexpr uint8_t MCS_PRESENCE_PANEL = 0x40;

int cb_write(const char* msg, uint32_t reg, uint32_t v) { return gbus_write_word(msg, FPM_BASE + reg, v); }
int cb_read(const char* msg, uint32_t reg, uint8_t* out) {
    uint32_t v = 0;
    int e = gbus_read_word(msg, FPM_BASE + reg, &v);
    *out = static_cast<uint8_t>(v);
    return e;
}

int mcs_write(const char*, uint32_t reg, uint32_t v) {
    return cmb_write_byte(static_cast<uint8_t>(reg), static_cast<uint8_t>(v), 0);
}
int mcs_read(const char*, uint32_t reg, uint8_t* out) { return cmb_read_byte(static_cast<uint8_t>(reg), 0, out); }

int scs_write(const char* msg, uint32_t reg, uint32_t v) { return scs_gbus_write_word(msg, SCS_PANEL_DEVICE, reg, v); }
int scs_read(const char* msg, uint32_t reg, uint8_t* out) {
    uint32_t v = 0;
    int e = scs_gbus_read_word(msg, SCS_PANEL_DEVICE, reg, &v);
    *out = static_cast<uint8_t>(v);
    return e;
}

}  // namespace

const craft_panel cb_panel = {
    "CB FPGA", "GBUS", "GBUS write error", &gbus_lock, &gbus_init_done,
    [] { return cb_fpga_map != nullptr; }, [] { return (cb_rd8(CB_PRESENCE) & CB_PRESENCE_FPM) != 0; }, cb_master,
    cb_write, cb_read,
    FPM_INFO, FPM_LCD_DATA, FPM_LCD_INSTR, FPM_LED_RED, FPM_LED_GREEN, FPM_LED_SYSTEM, FPM_LED_SIB_RED,
    FPM_LED_SIB_GREEN, FPM_POWER, &cb_cdevsw, false,
};

const craft_panel mcs_panel = {
    "MCS", "CMB", "CMB write error", &mcs_cmb.lock, &mcs_cmb.init_done,
    [] { return mcs_fpga_map != nullptr; }, [] { return (mcs_rd8(MCS_PRESENCE) & MCS_PRESENCE_PANEL) != 0; }, nullptr,
    mcs_write, mcs_read,
    0x1a, 0x3a, 0x5a, 0x7a, 0x9a, 0xba, CRAFT_NO_REG, CRAFT_NO_REG, 0xfa, &mcs_cdevsw, true,
};

const craft_panel scs_panel = {
    "SCS FPGA", "GBUS", "GBUS write error", &scs_gbus_lock, &scs_gbus_init_done,
    [] { return scs_fpga_map != nullptr; }, [] { return (scs_rd(SCS_PRESENCE) & SCS_PRESENCE_PANEL) != 0; },
    [] { return scs_fpga_map != nullptr && (scs_rd(SCS_MSHIP_CONF) & SCS_MSHIP_GRANT) != 0; },
    scs_write, scs_read,
    0, 32, 64, 96, 128, 160, 192, 208, 256, &scs_cdevsw, false,
};

}  // namespace rk
