// The SCS control board: attach on a mapped window, the node's minors, the window device's
// word registers and ioctls, the event signals, the 24-bit interrupt word and the I2C
// steering semaphore.
#include "chassis/scs.h"

#include "chassis/cb_craft.h"
#include "chassis/crv_board.h"
#include "chassis/iic_dev.h"
#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

const crv_fpga_ops* scs_fpga_map;
cb_sigp* scs_sigps;
int scs_devsw_installed;
pid_t scs_iic_steer_sema;

uint32_t scs_rd(uint32_t off) { return scs_fpga_map != nullptr ? scs_fpga_map->read(off, 4) : ~0u; }
void scs_wr(uint32_t off, uint32_t v) {
    if (scs_fpga_map != nullptr) scs_fpga_map->write(off, 4, v);
}

int scs_get_re_id() {
    if (scs_fpga_map == nullptr) return -1;
    return (scs_rd(SCS_PRESENCE) & SCS_PRESENCE_SLOT) != 0 ? 1 : 0;
}

int scs_get_iic_steer(crv_slot* slot, bool wait) {
    return crv_pidsema_take(&scs_iic_steer_sema, slot, 4, wait, "iicste");
}

int scs_rel_iic_steer(crv_slot* slot) { return crv_pidsema_release(&scs_iic_steer_sema, slot, 4); }

namespace {

constexpr int SCS_IIC_POLLS = 10000;

// Up to 10000 polls a microsecond apart for the slow bus's command to finish.
bool scs_iic_wait() {
    for (int i = 0; i < SCS_IIC_POLLS; i++) {
        if (!(scs_rd(SCS_IIC_CMD) & SCS_IIC_BUSY)) return true;
        DELAY(1);
    }
    return false;
}

}  // namespace

int scs_iic_ctlr_reg_write(int reg, uint8_t value) {
    if (!scs_iic_wait()) {
        printf("scs_iic_ctlr_reg_write timed out waiting for idle\n");
        return -1;
    }
    scs_wr(SCS_IIC_DATA, value);
    scs_wr(SCS_IIC_REG, static_cast<uint32_t>(reg));
    scs_wr(SCS_IIC_CMD, SCS_IIC_WRITE);
    (void)scs_rd(SCS_PUSH);
    return 0;
}

uint8_t scs_iic_ctlr_reg_read(int reg) {
    if (!scs_iic_wait()) {
        printf("scs_iic_ctlr_reg_read timed out waiting for idle\n");
        return 0xff;
    }
    scs_wr(SCS_IIC_REG, static_cast<uint32_t>(reg));
    scs_wr(SCS_IIC_CMD, SCS_IIC_READ);
    if (!scs_iic_wait()) {
        printf("scs_iic_ctlr_reg_read timed out waiting for data\n");
        return 0xff;
    }
    return static_cast<uint8_t>(scs_rd(SCS_IIC_DATA));
}

namespace {

constexpr int SCS_MINORS = 5;
constexpr uint32_t LOW_ALWAYS_ENABLED = 0xc0;
constexpr crv_sel_regs SCS_SEL = {0x218, 0x210, 0x208, 0x200, 0x220};
constexpr uint32_t RD1_REGS[3] = {SCS_PRESENCE, 0xd0, 0xe0};
constexpr uint32_t RD2_REGS[5] = {0x120, 0x130, 0x108, 0x118, 0x128};

const cb_subdev* const scs_sw[SCS_MINORS] = {nullptr, &iic_board_sw, &scs_gbus_sw, &scs_craft_sw, &scs_cmb_sw};

void iic_write(int reg, uint8_t v) { (void)scs_iic_ctlr_reg_write(reg, v); }

void iic_group_select(int group) {
    {
        SplGuard g(splhigh);
        scs_wr(SCS_IIC_GROUP, static_cast<uint32_t>(group));
        (void)scs_rd(SCS_PUSH);
    }
    DELAY(100);
}

uint32_t status_reg(int byte) { return SCS_INTR_STATUS + SCS_INTR_STRIDE * static_cast<uint32_t>(byte); }
uint32_t enable_reg(int byte) { return SCS_INTR_ENABLE + SCS_INTR_STRIDE * static_cast<uint32_t>(byte); }
uint32_t word24(uint32_t (*reg)(int)) {
    return (scs_rd(reg(0)) & 0xff) | (scs_rd(reg(1)) & 0xff) << 8 | (scs_rd(reg(2)) & 0xff) << 16;
}

// Registers are words: the window moves whole words at word offsets, a byte at a time through
// the range check's copy loop (which runs without sleeping between the bytes of a word).
uint32_t window_word;

uint8_t window_rd(uint32_t off) {
    if ((off & 3) == 0) window_word = scs_rd(off);
    return static_cast<uint8_t>(window_word >> (8 * (off & 3)));
}

void window_wr(uint32_t off, uint8_t v) {
    if ((off & 3) == 0) window_word = 0;
    window_word |= static_cast<uint32_t>(v) << (8 * (off & 3));
    if ((off & 3) == 3) scs_wr(off & ~3u, window_word);
}

[[nodiscard]] int window_rw(uio* uio) {
    if (uio->uio_resid % 4 != 0) return EIO;
    return crv_window_rw(uio, SCS_WINDOW_END, 4, window_rd, window_wr);
}

uint32_t sel_rd(uint32_t off, int width) {
    uint32_t v = scs_rd(off);
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}
void sel_wr(uint32_t off, int, uint32_t v) { scs_wr(off, v); }

template <size_t N>
void read_words(caddr_t data, const uint32_t (&regs)[N]) {
    uint32_t w[N];
    for (size_t i = 0; i < N; i++) w[i] = scs_rd(regs[i]);
    memcpy(data, w, sizeof w);
}

[[nodiscard]] int window_ioctl(u_long cmd, caddr_t data) {
    uint32_t v = crv_ioc_word(cmd, data);
    switch (cmd) {
    case SCSIOC_RD1: {
        read_words(data, RD1_REGS);
        data[0 + 1] = data[0 + 2] = data[0 + 3] = 0;  // 0xc8 is a byte
        data[8 + 1] = data[8 + 2] = data[8 + 3] = 0;  // and so is 0xe0
        return 0;
    }
    case SCSIOC_RD2: read_words(data, RD2_REGS); return 0;
    case SCSIOC_WR3: {
        uint32_t w[5];
        memcpy(w, data, sizeof w);
        for (int i = 0; i < 5; i++) scs_wr(RD2_REGS[i], w[i]);
        return 0;
    }
    case SCSIOC_RD4: v = scs_rd(SCS_MSHIP_CONF); break;
    case SCSIOC_WR5: scs_wr(SCS_MSHIP_CONF, v); return 0;
    case SCSIOC_RD6: v = scs_rd(SCS_REG_188); break;
    case SCSIOC_RDSEL:
    case SCSIOC_WRSEL: {
        crv_sel s;
        memcpy(&s, data, sizeof s);
        if (cmd == SCSIOC_RDSEL) crv_sel_read(&s, &SCS_SEL, sel_rd);
        else crv_sel_write(&s, &SCS_SEL, sel_wr);
        memcpy(data, &s, sizeof s);
        return 0;
    }
    case SCSIOC_RD10: v = scs_rd(SCS_REG_B0); break;
    case SCSIOC_WR11: scs_wr(SCS_REG_B0, v); return 0;
    default: return ENODEV;
    }
    memcpy(data, &v, sizeof v);
    return 0;
}

bool window_reads_only(u_long cmd) {
    return cmd == SCSIOC_RD1 || cmd == SCSIOC_RD2 || cmd == SCSIOC_RD4 || cmd == SCSIOC_RD6 ||
           cmd == SCSIOC_RDSEL || cmd == SCSIOC_RD10;
}

[[nodiscard]] int parent_ioctl(u_long cmd, caddr_t data, proc* p) {
    uint32_t v = crv_ioc_word(cmd, data);
    switch (cmd) {
    case SCSIOC_EVENTS: {
        uint32_t ev = word24(status_reg);
        memcpy(data, &ev, sizeof ev);
        return 0;
    }
    case SCSIOC_EVCLEAR:
        for (int i = 0; i < 3; i++) {
            uint32_t b = (v >> (8 * i)) & 0xff;
            scs_wr(status_reg(i), b);
            scs_wr(enable_reg(i), scs_rd(enable_reg(i)) | b);
        }
        return 0;
    case SCSIOC_SIGREG: {
        crv_sigreg r;
        memcpy(&r, data, sizeof r);
        return crv_sigp_register(&scs_sigps, p, r.mask, r.signo);
    }
    default: return ENOTTY;
    }
}

bool parent_reads_only(u_long cmd) { return cmd == SCSIOC_EVENTS; }

const crv_cboard scs_board = {SCS_MINORS, scs_sw, window_rw, window_ioctl, window_reads_only,
                              parent_ioctl, parent_reads_only, nullptr};

int scsopen(specinfo* dev, int, int, proc* p) { return crv_cboard_open(&scs_board, dev, p); }
int scsclose(specinfo* dev, int, int, proc*) { return crv_cboard_close(&scs_board, dev); }
int scsrw(specinfo* dev, uio* uio, int) { return crv_cboard_rw(&scs_board, dev, uio); }
int scsioctl(specinfo* dev, u_long cmd, caddr_t data, int, proc* p) {
    return crv_cboard_ioctl(&scs_board, dev, cmd, data, p);
}

}  // namespace

cdevsw scs_cdevsw = {
    scsopen, scsclose, scsrw, scsrw, scsioctl, seltrue, nommap, nostrategy,
    "scs", SCS_CDEV_MAJOR, nodump, nopsize, 0, -1,
};

void scsremove_sigp(proc* p) { crv_sigp_remove(&scs_sigps, p); }

void scs_intr(void*) {
    uint32_t pending = word24(status_reg) & word24(enable_reg);
    uint32_t enable = word24(enable_reg) & ~pending;
    scs_wr(enable_reg(0), (enable & 0xff) | LOW_ALWAYS_ENABLED);
    scs_wr(enable_reg(1), (enable >> 8) & 0xff);
    scs_wr(enable_reg(2), (enable >> 16) & 0xff);
    if (pending != 0) crv_sigp_signal(scs_sigps, static_cast<int>(pending));
    if ((pending & SCS_EVENT_CRAFT) && craft_presence_changed()) {
        scs_wr(status_reg(1), 1);
        scs_wr(enable_reg(1), scs_rd(enable_reg(1)) | 1);
    }
}

int scs_board_attach(const crv_fpga_ops* window) {
    if (window == nullptr) {
        log(LOG_ERR, "scs: couldn't allocate SYS_RES_MEMORY resource\n");
        return ENXIO;
    }
    scs_fpga_map = window;
    crv_fpga = window;
    iic_hw_init_vect = pcf8584_init_regs;
    iic_hw_read_vect = scs_iic_ctlr_reg_read;
    iic_hw_write_vect = iic_write;
    iic_hw_group_select_vect = iic_group_select;
    crv_cboard_attach_subdevs(&scs_board);
    if (!scs_devsw_installed) {
        if (int e = at_exit(scsremove_sigp); e != 0) printf("scs: no exit hook (error %d)\n", e);
        if (int e = cdevsw_add(&scs_cdevsw); e != 0) printf("scs: no device switch (error %d)\n", e);
        (void)make_dev(&scs_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "scs");
        scs_devsw_installed = 1;
    }
    crv_boards.scs_attached = true;
    crv_boards.scs_get_re_id = scs_get_re_id;
    crv_boards.shutdown_chervil = shutdown_chervil;
    scs_wr(enable_reg(0), LOW_ALWAYS_ENABLED);
    scs_wr(status_reg(1), 1);
    scs_wr(enable_reg(1), scs_rd(enable_reg(1)) | 1);
    return 0;
}

void scs_forget() {
    crv_sigp_clear(&scs_sigps);
    scs_fpga_map = nullptr;
    crv_fpga = nullptr;
    scs_iic_steer_sema = 0;
    crv_boards.scs_attached = false;
    crv_boards.scs_get_re_id = nullptr;
    if (iic_hw_read_vect == scs_iic_ctlr_reg_read) {
        iic_hw_init_vect = nullptr;
        iic_hw_read_vect = nullptr;
        iic_hw_write_vect = nullptr;
        iic_hw_group_select_vect = nullptr;
    }
}

}  // namespace rk
