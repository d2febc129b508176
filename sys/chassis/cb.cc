// The CB control board: attach on a mapped window, the node's minors, the window device's
// register ioctls, the event signals and the interrupt handler.
#include "chassis/cb.h"

#include "chassis/cb_craft.h"
#include "chassis/crv_board.h"
#include "chassis/crv_slots.h"
#include "chassis/iic_dev.h"
#include "kern/conf/conf.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/shutdown/shutdown.h"
#include "kern/systm.h"

namespace rk {

const crv_fpga_ops* cb_fpga_map;
cb_sigp* cb_sigps;
uint16_t button_status;
int cb_buttons_enabled;
int cb_opened;
int cb_devsw_installed;

uint8_t cb_rd8(uint32_t off) { return cb_fpga_map != nullptr ? static_cast<uint8_t>(cb_fpga_map->read(off, 1)) : 0xff; }
void cb_wr8(uint32_t off, uint8_t v) {
    if (cb_fpga_map != nullptr) cb_fpga_map->write(off, 1, v);
}
uint16_t cb_rd16(uint32_t off) {
    return cb_fpga_map != nullptr ? static_cast<uint16_t>(cb_fpga_map->read(off, 2)) : 0xffff;
}
void cb_wr16(uint32_t off, uint16_t v) {
    if (cb_fpga_map != nullptr) cb_fpga_map->write(off, 2, v);
}
uint32_t cb_rd32(uint32_t off) { return cb_fpga_map != nullptr ? cb_fpga_map->read(off, 4) : ~0u; }
void cb_wr32(uint32_t off, uint32_t v) {
    if (cb_fpga_map != nullptr) cb_fpga_map->write(off, 4, v);
}
bool cb_master() { return cb_fpga_map != nullptr && (cb_rd8(CB_MSHIP_CONF) & CB_MSHIP_GRANT) != 0; }

int cb_srl_get_re_id() {
    if (cb_fpga_map == nullptr) return -1;
    return (cb_rd8(CB_PRESENCE) & CB_PRESENCE_SLOT) != 0 ? 1 : 0;
}

namespace {

constexpr int CB_MINORS = 5;
constexpr uint8_t LOW_ALWAYS_ENABLED = 0xc0;

const cb_subdev* const cb_sw[CB_MINORS] = {nullptr, &iic_board_sw, &cb_gbus_sw, &cb_craft_sw, &cb_spi_sw};

using board_iic = pcf8584_window<cb_rd8, cb_wr8, CB_IIC_S0, CB_IIC_S1, CB_IIC_GROUP, CB_IIC_PUSH>;

int window_rw(uio* uio) { return crv_window_rw(uio, CB_WINDOW_END, 1, cb_rd8, cb_wr8); }

[[nodiscard]] int window_ioctl(u_long cmd, caddr_t data) {
    switch (cmd) {
    case CBIOC_RD1:
        data[0] = static_cast<char>(cb_rd8(0x24));
        data[1] = static_cast<char>(cb_rd8(CB_PRESENCE));
        data[2] = static_cast<char>(cb_rd8(CB_CHASSIS));
        return 0;
    case CBIOC_RD2: {
        cb_reg2 r = {cb_rd32(0x30), cb_rd8(0x34), {}};
        memcpy(data, &r, sizeof r);
        return 0;
    }
    case CBIOC_WR3: {
        cb_reg2 r;
        memcpy(&r, data, sizeof r);
        cb_wr32(0x30, r.word);
        cb_wr8(0x34, r.byte);
        return 0;
    }
    case CBIOC_RD4: data[0] = static_cast<char>(cb_rd8(CB_MSHIP_CONF)); return 0;
    case CBIOC_WR5: cb_wr8(CB_MSHIP_CONF, static_cast<uint8_t>(data[0])); return 0;
    case CBIOC_RD6: data[0] = static_cast<char>(cb_rd8(0x9c)); return 0;
    case CBIOC_RD10: data[0] = static_cast<char>(cb_rd8(CB_RESET)); return 0;
    case CBIOC_WR11: cb_wr8(CB_RESET, static_cast<uint8_t>(data[0])); return 0;
    default: return ENODEV;
    }
}

bool window_reads_only(u_long cmd) {
    return cmd == CBIOC_RD1 || cmd == CBIOC_RD2 || cmd == CBIOC_RD4 || cmd == CBIOC_RD6 || cmd == CBIOC_RD10;
}

int parent_events() {
    int ev = (button_status & CB_BTN_FPM) ? 1 : 0;
    if (button_status & (CB_BTN_CB0 | CB_BTN_CB1 | CB_BTN_SCGA | CB_BTN_SCGB)) ev |= CB_EVENT_BUTTONS;
    return ev;
}

// The parent's own commands, taken for every minor; ENOTTY: not one of them.
[[nodiscard]] int parent_ioctl(u_long cmd, caddr_t data, proc* p) {
    auto ival = static_cast<int>(crv_ioc_word(cmd, data));
    switch (cmd) {
    case CBIOC_BUTTONS: memcpy(data, &button_status, sizeof button_status); return 0;
    case CBIOC_EVENTS: {
        int ev = parent_events();
        memcpy(data, &ev, sizeof ev);
        return 0;
    }
    case CBIOC_EVCLEAR:
        if (ival & CB_EVENT_BUTTONS)
            button_status &= static_cast<uint16_t>(~(CB_BTN_CB0 | CB_BTN_CB1 | CB_BTN_SCGA | CB_BTN_SCGB));
        if (ival & 1) button_status &= static_cast<uint16_t>(~CB_BTN_FPM);
        return 0;
    case CBIOC_SIGREG: {
        cb_sigreg r;
        memcpy(&r, data, sizeof r);
        if (int e = crv_sigp_register(&cb_sigps, p, r.mask, r.signo); e != 0) return e;
        cb_buttons_enabled = 1;
        return 0;
    }
    default: return ENOTTY;
    }
}

bool parent_reads_only(u_long cmd) { return cmd == CBIOC_BUTTONS || cmd == CBIOC_EVENTS; }

void window_opened() {
    cb_opened++;
    wakeup(&cb_opened);
}

const crv_cboard cb_board = {CB_MINORS, cb_sw, window_rw, window_ioctl, window_reads_only,
                             parent_ioctl, parent_reads_only, window_opened};

int cbopen(specinfo* dev, int, int, proc* p) { return crv_cboard_open(&cb_board, dev, p); }
int cbclose(specinfo* dev, int, int, proc*) { return crv_cboard_close(&cb_board, dev); }
int cbrw(specinfo* dev, uio* uio, int) { return crv_cboard_rw(&cb_board, dev, uio); }
int cbioctl(specinfo* dev, u_long cmd, caddr_t data, int, proc* p) {
    return crv_cboard_ioctl(&cb_board, dev, cmd, data, p);
}

// The interrupt enables after attach and the FPGA's reset pulse.
void init_board() {
    cb_wr8(CB_INTR_ENABLE_LO, 0x80);
    cb_wr8(CB_INTR_STATUS_HI, 0);
    cb_wr8(CB_INTR_ENABLE_HI, cb_rd8(CB_INTR_ENABLE_HI));
    cb_wr8(CB_RESET, static_cast<uint8_t>(cb_rd8(CB_RESET) | 0x10));
    DELAY(10);
    cb_wr8(CB_RESET, static_cast<uint8_t>(cb_rd8(CB_RESET) & ~0x10));
    cb_wr8(CB_RESET, static_cast<uint8_t>(cb_rd8(CB_RESET) | 0x80));
    DELAY(10);
    cb_wr8(CB_RESET, static_cast<uint8_t>(cb_rd8(CB_RESET) & ~0x80));
}

}  // namespace

cdevsw cb_cdevsw = {
    cbopen, cbclose, cbrw, cbrw, cbioctl, seltrue, nommap, nostrategy,
    "cb", CB_CDEV_MAJOR, nodump, nopsize, 0, -1,
};

void cbremove_sigp(proc* p) { crv_sigp_remove(&cb_sigps, p); }

void cb_intr(void*) {
    int status = cb_rd8(CB_INTR_STATUS_LO) | cb_rd8(CB_INTR_STATUS_HI) << 8;
    int enable = cb_rd8(CB_INTR_ENABLE_LO) | cb_rd8(CB_INTR_ENABLE_HI) << 8;
    int pending = status & enable;
    enable &= ~pending;
    cb_wr8(CB_INTR_ENABLE_LO, static_cast<uint8_t>(enable | LOW_ALWAYS_ENABLED));
    cb_wr8(CB_INTR_ENABLE_HI, static_cast<uint8_t>(enable >> 8));
    if (pending != 0) crv_sigp_signal(cb_sigps, pending);
    if ((pending & 1) && craft_presence_changed()) {
        cb_wr8(CB_INTR_STATUS_HI, 0);
        cb_wr8(CB_INTR_ENABLE_HI, cb_rd8(CB_INTR_ENABLE_HI));
    }
}

int cb_board_attach(const crv_fpga_ops* window) {
    if (window == nullptr) {
        log(LOG_ERR, "cb: couldn't map memory\n");
        return ENXIO;
    }
    cb_fpga_map = window;
    crv_fpga = window;
    iic_hw_init_vect = pcf8584_init_regs;
    iic_hw_read_vect = board_iic::read;
    iic_hw_write_vect = board_iic::write;
    iic_hw_group_select_vect = board_iic::group_select;
    crv_cboard_attach_subdevs(&cb_board);
    if (!cb_devsw_installed) {
        if (int e = at_exit(cbremove_sigp); e != 0) printf("cb: no exit hook (error %d)\n", e);
        if (int e = cdevsw_add(&cb_cdevsw); e != 0) printf("cb: no device switch (error %d)\n", e);
        (void)make_dev(&cb_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "cb");
        cb_devsw_installed = 1;
    }
    crv_boards.cb_attached = true;
    crv_boards.cb_srl_get_re_id = cb_srl_get_re_id;
    crv_boards.shutdown_sorrel = shutdown_sorrel;
    wakeup(&cb_opened);
    init_board();
    return 0;
}

void cb_forget() {
    crv_sigp_clear(&cb_sigps);
    cb_fpga_map = nullptr;
    crv_fpga = nullptr;
    button_status = 0;
    cb_buttons_enabled = 0;
    cb_opened = 0;
    crv_boards.cb_attached = false;
    crv_boards.cb_srl_get_re_id = nullptr;
    if (iic_hw_read_vect == board_iic::read) {
        iic_hw_init_vect = nullptr;
        iic_hw_read_vect = nullptr;
        iic_hw_write_vect = nullptr;
        iic_hw_group_select_vect = nullptr;
    }
    cb_poll_forget();
}

}  // namespace rk
