// The CB's SPI bus. The bus lock follows the holder's pid; the multi-access semaphore keeps
// other processes off between one holder's transfers. Every wait on the controller, the
// direct-access one included, gives up after a bounded number of polls.
#include "chassis/cb_spi.h"

#include "chassis/cb.h"
#include "chassis/crv_slots.h"
#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

spi_stats spi_stat;

namespace {

constexpr uint8_t SLOT_BUS = 1, SLOT_MULTI = 4;
constexpr int SPI_NSLOTS = 8, SPI_PRI = 15, BUS_TIMO = 100, MULTI_TIMO = 1000;

// Slot settings: b0 chip id, b1 page, b2 address; data: 8 bytes.
crv_slots spi_slots = {SPI_NSLOTS, SPI_MAX_XFER, nullptr, nullptr};
pid_t spi_bus_busy, multi_acc_sema;
int spi_init_done;

bool gone(pid_t pid) { return pfind(pid) == nullptr; }

void wr(uint32_t reg, uint8_t v) {
    cb_wr8(reg, v);
    (void)cb_rd8(SPI_PUSH);
}

[[nodiscard]] int wait_or(crv_slot* s, const void* chan, int timo) {
    if (s->flags & CRV_SLOT_NOWAIT) return EAGAIN;
    int e = tsleep(chan, SPI_PRI | PCATCH, "spireq", timo);
    return e == EWOULDBLOCK ? 0 : e;
}

[[nodiscard]] int spi_request_bus(crv_slot* s) {
    SplGuard g(splhigh);
    for (;;) {
        if (crv_slots_revoked(s)) return ENXIO;
        if (multi_acc_sema != 0 && multi_acc_sema != s->pid) {
            if (gone(multi_acc_sema)) {
                multi_acc_sema = 0;
                continue;
            }
            if (int e = wait_or(s, &multi_acc_sema, MULTI_TIMO); e != 0) return e;
            continue;
        }
        if (spi_bus_busy == 0 || spi_bus_busy == s->pid) {
            spi_bus_busy = s->pid;
            s->flags |= SLOT_BUS;
            return 0;
        }
        if (gone(spi_bus_busy)) {
            spi_bus_busy = 0;
            continue;
        }
        if (int e = wait_or(s, &spi_bus_busy, BUS_TIMO); e != 0) return e;
    }
}

[[nodiscard]] int spi_release_bus(crv_slot* s) {
    SplGuard g(splhigh);
    if (!(s->flags & SLOT_BUS)) return EACCES;
    s->flags &= static_cast<uint8_t>(~SLOT_BUS);
    spi_bus_busy = 0;
    wakeup_one(&spi_bus_busy);
    return 0;
}

[[nodiscard]] bool wait_for_done(const char* msg, int chip) {
    for (int i = 1; i <= SPI_WAIT_POLLS; i++) {
        if (i > spi_stat.poll_max) spi_stat.poll_max = i;
        if (!(cb_rd8(SPI_CTL) & SPI_CTL_BUSY)) return true;
    }
    log(LOG_ERR, "%s wait_for_done (target chip_id 0x%x)\n", msg, chip);
    spi_stat.wait_timeouts++;
    return false;
}

[[nodiscard]] int spi_read_byte(const char* msg, int chip, uint8_t reg, uint8_t* out) {
    wr(SPI_CMD, spi_read_cmd(chip));
    wr(SPI_ADDR, reg);
    wr(SPI_CTL, 3);
    if (!wait_for_done(msg, chip)) {
        log(LOG_ERR, "%s spi_read_byte failed (target chip_id 0x%x)\n", msg, chip);
        return EIO;
    }
    *out = cb_rd8(SPI_RDATA);
    spi_stat.reads++;
    return 0;
}

[[nodiscard]] int spi_write_byte(const char* msg, int chip, uint8_t reg, uint8_t v) {
    wr(SPI_CMD, spi_write_cmd(chip));
    wr(SPI_ADDR, reg);
    wr(SPI_CTL, 0);
    wr(SPI_WDATA, v);
    wr(SPI_CTL, 2);
    if (!wait_for_done(msg, chip)) {
        log(LOG_ERR, "%s spi_write_byte failed (target chip_id 0x%x)\n", msg, chip);
        return EIO;
    }
    spi_stat.writes++;
    return 0;
}

[[nodiscard]] int select_the_target_page(const char* msg, int chip, uint8_t page) {
    uint8_t st;
    if (int e = spi_read_byte(msg, chip, SPI_TGT_STATUS, &st); e != 0) return e;
    if (st & SPI_TGT_BUSY) {
        log(LOG_ERR, "%s target busy (target chip_id 0x%x)\n", msg, chip);
        return EBUSY;
    }
    if (int e = spi_write_byte(msg, chip, SPI_TGT_PAGE, page); e != 0) {
        log(LOG_ERR, "%s failed to select the target page (target chip_id 0x%x)\n", msg, chip);
        return e;
    }
    return 0;
}

[[nodiscard]] int read_bytes(crv_slot* s, int n) {
    const char* msg = "SPI(RD):";
    int chip = s->b0;
    if (int e = select_the_target_page(msg, chip, s->b1); e != 0) return e;
    uint8_t dropped;
    if (int e = spi_read_byte(msg, chip, s->b2, &dropped); e != 0) return e;
    for (int pos = n - 1; pos >= 0; pos--) {
        bool acked = false;
        for (int i = 1; i <= SPI_ACK_POLLS && !acked; i++) {
            uint8_t st;
            if (int e = spi_read_byte(msg, chip, SPI_TGT_XFER, &st); e != 0) return e;
            if (i > spi_stat.tgt_ack_poll_max) spi_stat.tgt_ack_poll_max = i;
            acked = st & SPI_TGT_ACK;
        }
        if (!acked) {
            log(LOG_ERR, "%s timeout waiting for target ack (target chip_id 0x%x, page 0x%x, addr 0x%x)\n", msg, chip,
                s->b1, s->b2);
            spi_stat.tgt_ack_poll_timeouts++;
            return EIO;
        }
        if (int e = spi_read_byte(msg, chip, SPI_TGT_RDATA, &spi_slots.data[pos]); e != 0) return e;
    }
    return 0;
}

[[nodiscard]] int write_bytes(crv_slot* s, int n) {
    const char* msg = "SPI(WR):";
    int chip = s->b0;
    if (int e = select_the_target_page(msg, chip, s->b1); e != 0) return e;
    wr(SPI_CMD, spi_write_cmd(chip));
    wr(SPI_ADDR, s->b2);
    for (int i = 0; i < n; i++) {
        wr(SPI_CTL, static_cast<uint8_t>((i & 7) << 4));
        wr(SPI_WDATA, spi_slots.data[n - 1 - i]);
    }
    wr(SPI_CTL, static_cast<uint8_t>(((n - 1) & 7) * 16 + 2));
    if (!wait_for_done(msg, chip)) {
        log(LOG_ERR, "%s failed wait_for_done (target chip_id 0x%x)\n", msg, chip);
        return EIO;
    }
    spi_stat.writes += n;
    return 0;
}

int spi_open(proc* p) {
    if (!spi_init_done) return ENXIO;
    return crv_slots_open(&spi_slots, p->p_pid);
}

int spi_close() {
    crv_slots_close(&spi_slots);
    wakeup(&spi_bus_busy);
    wakeup(&multi_acc_sema);
    return 0;
}

template <typename Fn>
[[nodiscard]] int on_bus(crv_slot* s, Fn fn) {
    if (int e = spi_request_bus(s); e != 0) return e;
    int error = fn();
    if (int e = spi_release_bus(s); e != 0 && error == 0) error = e;
    return error;
}

int spi_rw(uio* uio, proc* p) {
    crv_slot_use use(&spi_slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    int n = uio->uio_resid;
    if (uio->uio_rw == UIO_WRITE) {
        if (n > SPI_MAX_XFER) return EINVAL;
        if (n == 0) return 0;
        return on_bus(s, [&] {
            if (int e = uiomove(spi_slots.data, n, uio); e != 0) return e;
            return write_bytes(s, n);
        });
    }
    if (n > SPI_MAX_XFER) n = SPI_MAX_XFER;
    if (n == 0) return 0;
    return on_bus(s, [&] {
        if (int e = read_bytes(s, n); e != 0) return e;
        return uiomove(spi_slots.data, n, uio);
    });
}

// The direct-access registers: a bounded wait, like every other SPI wait.
[[nodiscard]] int direct_read(crv_slot* s, uint16_t* v) {
    return on_bus(s, [&] {
        cb_wr16(SPI_DA_ADDR, *v);
        wr(SPI_DA_CTL, SPI_DA_CMD_READ);
        for (int i = 0; i < SPI_WAIT_POLLS; i++) {
            if (!(cb_rd8(SPI_DA_CTL) & SPI_CTL_BUSY)) {
                *v = cb_rd16(SPI_DA_DATA);
                return 0;
            }
        }
        log(LOG_ERR, "SPI(DA): wait_for_done (address 0x%x)\n", *v);
        spi_stat.wait_timeouts++;
        return static_cast<int>(EIO);
    });
}

int spi_ioctl(u_long cmd, caddr_t data, proc* p) {
    crv_slot_use use(&spi_slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    uint32_t v = crv_ioc_word(cmd, data);
    switch (cmd) {
    case SPIIOC_NOWAIT: s->flags |= CRV_SLOT_NOWAIT; return 0;
    case SPIIOC_TARGET:
        s->b0 = static_cast<uint8_t>(v >> 16);
        s->b1 = static_cast<uint8_t>(v >> 8);
        s->b2 = static_cast<uint8_t>(v);
        return 0;
    case SPIIOC_STATS: {
        spi_stats out = spi_stat;
        out.open_slots = crv_slots_live(&spi_slots);
        void* to;
        memcpy(&to, data, sizeof to);
        return copyout(&out, to, sizeof out);
    }
    case SPIIOC_MULTI: return crv_pidsema_take(&multi_acc_sema, s, SLOT_MULTI, v != 0, "spimas");
    case SPIIOC_UNMULTI: return crv_pidsema_release(&multi_acc_sema, s, SLOT_MULTI);
    case SPIIOC_DA_WRITE:
        return on_bus(s, [&] {
            cb_wr16(SPI_DA_ADDR, static_cast<uint16_t>(v >> 16));
            cb_wr16(SPI_DA_DATA, static_cast<uint16_t>(v));
            wr(SPI_DA_CTL, SPI_DA_CMD_WRITE);
            return 0;
        });
    case SPIIOC_DA_READ: {
        auto a = static_cast<uint16_t>(v);
        if (int e = direct_read(s, &a); e != 0) return e;
        memcpy(data, &a, sizeof a);
        return 0;
    }
    default: return ENODEV;
    }
}

bool spi_reads_only(u_long cmd) { return cmd == SPIIOC_STATS; }

int spi_attach() {
    spi_bus_busy = multi_acc_sema = 0;
    crv_slots_close(&spi_slots);
    spi_init_done = 1;
    (void)make_dev(&cb_cdevsw, 4, UID_ROOT, GID_WHEEL, 0600, "spi");
    return 0;
}

}  // namespace

const cb_subdev cb_spi_sw = {spi_attach, spi_open, spi_close, spi_rw, spi_ioctl, spi_reads_only};

void spi_forget() {
    crv_slots_close(&spi_slots);
    spi_stat = {};
    spi_bus_busy = multi_acc_sema = 0;
    spi_init_done = 0;
}

}  // namespace rk
