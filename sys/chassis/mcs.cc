// The MCS control board: attach on a mapped window, the node's minors, the window device's
// register ioctls, the event signals, the 24-bit interrupt word and the chassis test.
#include "chassis/mcs.h"

#include "chassis/cb_craft.h"
#include "chassis/crv_board.h"
#include "chassis/crv_slots.h"
#include "chassis/iic_dev.h"
#include "kern/conf/conf.h"
#include "kern/proc/proc.h"
#include "kern/shutdown/shutdown.h"
#include "kern/systm.h"

namespace rk {

const crv_fpga_ops* mcs_fpga_map;
cb_sigp* mcs_sigps;
int mcs_devsw_installed;

uint8_t mcs_rd8(uint32_t off) { return mcs_fpga_map != nullptr ? static_cast<uint8_t>(mcs_fpga_map->read(off, 1)) : 0xff; }
void mcs_wr8(uint32_t off, uint8_t v) {
    if (mcs_fpga_map != nullptr) mcs_fpga_map->write(off, 1, v);
}

int mcs_brell_get_re_id() {
    if (mcs_fpga_map == nullptr) return -1;
    return (mcs_rd8(MCS_PRESENCE) & MCS_PRESENCE_SLOT) != 0 ? 1 : 0;
}

int mcs_in_vaske_chassis() {
    if (mcs_fpga_map == nullptr) return -1;
    return (mcs_rd8(MCS_SFM) & 0xcc) == 0 && (mcs_rd8(MCS_BUTTONS) & 0x30) == 0x30 ? 1 : 0;
}

namespace {

constexpr int MCS_MINORS = 4;
constexpr uint8_t LOW_ALWAYS_ENABLED = 0xc0;

const cb_subdev* const mcs_sw[MCS_MINORS] = {nullptr, &iic_board_sw, &mcs_cmb_sw, &mcs_craft_sw};

using board_iic = pcf8584_window<mcs_rd8, mcs_wr8, MCS_IIC_S0, MCS_IIC_S1, MCS_IIC_GROUP, MCS_PUSH>;

// A little-endian register of n bytes.
uint32_t rd_le(uint32_t off, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | mcs_rd8(off + static_cast<uint32_t>(i));
    return v;
}

void wr_le(uint32_t off, int n, uint32_t v) {
    for (int i = 0; i < n; i++) mcs_wr8(off + static_cast<uint32_t>(i), static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t status_reg(int byte) { return MCS_INTR_STATUS + MCS_INTR_STRIDE * static_cast<uint32_t>(byte); }
uint32_t enable_reg(int byte) { return MCS_INTR_ENABLE + MCS_INTR_STRIDE * static_cast<uint32_t>(byte); }

uint32_t word24(uint32_t (*reg)(int)) { return mcs_rd8(reg(0)) | mcs_rd8(reg(1)) << 8 | mcs_rd8(reg(2)) << 16; }

uint8_t sfm_presence() {
    if (mcs_fpga_map == nullptr) return 0;
    uint8_t v = mcs_rd8(MCS_SFM);
    return mcs_in_vaske_chassis() == 1 ? static_cast<uint8_t>(v & 0x33) : v;
}

int window_rw(uio* uio) { return crv_window_rw(uio, MCS_WINDOW_END, 4, mcs_rd8, mcs_wr8); }

constexpr crv_sel_regs MCS_SEL = {0x8c, 0x88, 0x84, 0x80, 0x90};

[[nodiscard]] int window_ioctl(u_long cmd, caddr_t data) {
    uint32_t v = crv_ioc_word(cmd, data);
    switch (cmd) {
    case MCSIOC_RD1: {
        uint8_t b[4] = {mcs_rd8(MCS_ID), sfm_presence(), mcs_rd8(MCS_PRESENCE), mcs_rd8(MCS_REG_2C)};
        memcpy(data, b, sizeof b);
        return 0;
    }
    case MCSIOC_RD2: {
        uint32_t r = rd_le(0x40, 2) | static_cast<uint32_t>(mcs_rd8(0x44)) << 16;
        memcpy(data, &r, sizeof r);
        return 0;
    }
    case MCSIOC_WR3:
        wr_le(0x40, 2, v);
        mcs_wr8(0x44, static_cast<uint8_t>(v >> 16));
        return 0;
    case MCSIOC_RD4: data[0] = static_cast<char>(mcs_rd8(MCS_MSHIP_CONF)); return 0;
    case MCSIOC_WR5: mcs_wr8(MCS_MSHIP_CONF, static_cast<uint8_t>(v)); return 0;
    case MCSIOC_RD6: {
        uint16_t r = mcs_rd8(MCS_REG_68);
        memcpy(data, &r, sizeof r);
        return 0;
    }
    case MCSIOC_WR7: wr_le(MCS_REG_68, 2, v & 0xff); return 0;
    case MCSIOC_RDSEL:
    case MCSIOC_WRSEL: {
        mcs_sel s;
        memcpy(&s, data, sizeof s);
        if (cmd == MCSIOC_RDSEL) crv_sel_read(&s, &MCS_SEL, rd_le);
        else crv_sel_write(&s, &MCS_SEL, wr_le);
        memcpy(data, &s, sizeof s);
        return 0;
    }
    case MCSIOC_RD10: data[0] = static_cast<char>(mcs_rd8(MCS_RESET)); return 0;
    case MCSIOC_WR11: mcs_wr8(MCS_RESET, static_cast<uint8_t>(v)); return 0;
    default: return ENODEV;
    }
}

bool window_reads_only(u_long cmd) {
    return cmd == MCSIOC_RD1 || cmd == MCSIOC_RD2 || cmd == MCSIOC_RD4 || cmd == MCSIOC_RD6 ||
           cmd == MCSIOC_RDSEL || cmd == MCSIOC_RD10;
}

[[nodiscard]] int parent_ioctl(u_long cmd, caddr_t data, proc* p) {
    uint32_t v = crv_ioc_word(cmd, data);
    switch (cmd) {
    case MCSIOC_BUTTONS: {
        uint16_t b = 0;
        if (mcs_fpga_map != nullptr) {
            b = static_cast<uint16_t>(rd_le(MCS_BUTTONS, 2));
            if (mcs_in_vaske_chassis() == 1) b &= static_cast<uint16_t>(~0x30);
        }
        memcpy(data, &b, sizeof b);
        return 0;
    }
    case MCSIOC_EVENTS: {
        uint32_t ev = word24(status_reg);
        memcpy(data, &ev, sizeof ev);
        return 0;
    }
    case MCSIOC_EVCLEAR:
        for (int i = 0; i < 3; i++) {
            auto b = static_cast<uint8_t>(v >> (8 * i));
            mcs_wr8(status_reg(i), b);
            mcs_wr8(enable_reg(i), static_cast<uint8_t>(mcs_rd8(enable_reg(i)) | b));
        }
        return 0;
    case MCSIOC_SIGREG: {
        crv_sigreg r;
        memcpy(&r, data, sizeof r);
        return crv_sigp_register(&mcs_sigps, p, r.mask, r.signo);
    }
    default: return ENOTTY;
    }
}

bool parent_reads_only(u_long cmd) { return cmd == MCSIOC_BUTTONS || cmd == MCSIOC_EVENTS; }

const crv_cboard mcs_board = {MCS_MINORS, mcs_sw, window_rw, window_ioctl, window_reads_only,
                              parent_ioctl, parent_reads_only, nullptr};

int mcsopen(specinfo* dev, int, int, proc* p) { return crv_cboard_open(&mcs_board, dev, p); }
int mcsclose(specinfo* dev, int, int, proc*) { return crv_cboard_close(&mcs_board, dev); }
int mcsrw(specinfo* dev, uio* uio, int) { return crv_cboard_rw(&mcs_board, dev, uio); }
int mcsioctl(specinfo* dev, u_long cmd, caddr_t data, int, proc* p) {
    return crv_cboard_ioctl(&mcs_board, dev, cmd, data, p);
}

void init_board() {
    mcs_wr8(enable_reg(0), LOW_ALWAYS_ENABLED);
    mcs_wr8(status_reg(1), 1);
    mcs_wr8(enable_reg(1), static_cast<uint8_t>(mcs_rd8(enable_reg(1)) | 1));
    mcs_wr8(enable_reg(2), 0);
    mcs_wr8(MCS_RESET, static_cast<uint8_t>(mcs_rd8(MCS_RESET) | 0x10));
    DELAY(10);
    mcs_wr8(MCS_RESET, static_cast<uint8_t>(mcs_rd8(MCS_RESET) & ~0x10));
    mcs_wr8(MCS_RESET, static_cast<uint8_t>(mcs_rd8(MCS_RESET) | 0x80));
    DELAY(10);
    mcs_wr8(MCS_RESET, static_cast<uint8_t>(mcs_rd8(MCS_RESET) & ~0x80));
}

}  // namespace

cdevsw mcs_cdevsw = {
    mcsopen, mcsclose, mcsrw, mcsrw, mcsioctl, seltrue, nommap, nostrategy,
    "mcs", MCS_CDEV_MAJOR, nodump, nopsize, 0, -1,
};

void mcsremove_sigp(proc* p) { crv_sigp_remove(&mcs_sigps, p); }

void mcs_intr(void*) {
    uint32_t pending = word24(status_reg) & word24(enable_reg);
    uint32_t enable = word24(enable_reg) & ~pending;
    mcs_wr8(enable_reg(0), static_cast<uint8_t>(enable | LOW_ALWAYS_ENABLED));
    mcs_wr8(enable_reg(1), static_cast<uint8_t>(enable >> 8));
    mcs_wr8(enable_reg(2), static_cast<uint8_t>(enable >> 16));
    if (pending != 0) crv_sigp_signal(mcs_sigps, static_cast<int>(pending));
    if ((pending & MCS_EVENT_CRAFT) && craft_presence_changed()) {
        mcs_wr8(status_reg(1), 1);
        mcs_wr8(enable_reg(1), static_cast<uint8_t>(mcs_rd8(enable_reg(1)) | 1));
    }
}

int mcs_board_attach(const crv_fpga_ops* window) {
    if (window == nullptr) {
        log(LOG_ERR, "mcs: couldn't map memory\n");
        return ENXIO;
    }
    mcs_fpga_map = window;
    crv_fpga = window;
    iic_hw_init_vect = pcf8584_init_regs;
    iic_hw_read_vect = board_iic::read;
    iic_hw_write_vect = board_iic::write;
    iic_hw_group_select_vect = board_iic::group_select;
    crv_cboard_attach_subdevs(&mcs_board);
    if (!mcs_devsw_installed) {
        if (int e = at_exit(mcsremove_sigp); e != 0) printf("mcs: no exit hook (error %d)\n", e);
        if (int e = cdevsw_add(&mcs_cdevsw); e != 0) printf("mcs: no device switch (error %d)\n", e);
        (void)make_dev(&mcs_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "mcs");
        mcs_devsw_installed = 1;
    }
    crv_boards.mcs_attached = true;
    crv_boards.mcs_brell_get_re_id = mcs_brell_get_re_id;
    crv_boards.mcs_in_vaske_chassis = mcs_in_vaske_chassis;
    crv_boards.shutdown_lovage = shutdown_lovage;
    init_board();
    return 0;
}

void mcs_forget() {
    crv_sigp_clear(&mcs_sigps);
    mcs_fpga_map = nullptr;
    crv_fpga = nullptr;
    crv_boards.mcs_attached = false;
    crv_boards.mcs_brell_get_re_id = nullptr;
    crv_boards.mcs_in_vaske_chassis = nullptr;
    if (iic_hw_read_vect == board_iic::read) {
        iic_hw_init_vect = nullptr;
        iic_hw_read_vect = nullptr;
        iic_hw_write_vect = nullptr;
        iic_hw_group_select_vect = nullptr;
    }
}

}  // namespace rk
