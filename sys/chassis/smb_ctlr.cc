// SMBus host controller transfers: one transaction per byte (or per word with "send command"),
// polled to completion. A transaction that hangs is killed and the controller given up: a
// host that needed the kill is not trusted with another transfer until it is set up again.
#include "chassis/smb_ctlr.h"

#include "chassis/crv_machdep.h"
#include "kern/shutdown/shutdown.h"
#include "kern/systm.h"

namespace rk {

smb_softc smb_sc;
int smb_ctlr_initialized;
smb_stats smb_stat;
void (*smb_cfg_interface_hook)(int on);
int (*smb_hw_group_select_vector)(int group);

namespace {

constexpr int POLLS = 4096, SLOW_POLLS = 2048;
constexpr int START_WAIT_US = 40, SLOW_POLL_US = 50;

uint8_t reg_in(uint16_t reg) { return crv_inb(static_cast<uint16_t>(smb_sc.io_base + reg)); }

// Every register write is followed by one status read, which lets the write settle.
void reg_out(uint16_t reg, uint8_t v) {
    crv_outb(static_cast<uint16_t>(smb_sc.io_base + reg), v);
    (void)reg_in(SMB_HST_STS);
}

void smb_count_host_err(uint8_t changed, int mode) {
    int addr = reg_in(SMB_HST_ADD) >> 1, index = reg_in(SMB_HST_CMD);
    bool quiet = (mode & SMB_MODE_QUIET) != 0;
    if (changed & SMB_STS_DEV_ERR) {
        smb_stat.dev_err++;
        if (!quiet) log(LOG_ERR, "SMB device error (bus_addr %#x, index %#x)\n", addr, index);
    }
    if (changed & SMB_STS_COLLISION) {
        smb_stat.collision++;
        if (!quiet) log(LOG_ERR, "SMB bus collision (bus_addr %#x, index %#x)\n", addr, index);
    }
    if (changed & SMB_STS_FAILED) {
        smb_stat.xact_fail++;
        if (!quiet) log(LOG_ERR, "SMB failed transaction (bus_addr %#x, index %#x)\n", addr, index);
    }
}

void smb_kill() { reg_out(SMB_HST_CNT, SMB_CNT_KILL); }

[[nodiscard]] bool smb_ctlr_ready(bool after_start, int mode) {
    if (after_start) DELAY(START_WAIT_US);
    uint8_t last = 0;
    for (int n = 0;; n++) {
        uint8_t st = reg_in(SMB_HST_STS);
        if (st == 0) return true;
        if ((st & SMB_STS_BUSY) && n > smb_stat.busy_loop_max) smb_stat.busy_loop_max = n;
        if (st & SMB_STS_ANY) {
            smb_count_host_err(static_cast<uint8_t>(st & ~last), mode);
            reg_out(SMB_HST_STS, st);
            if (n > smb_stat.stat_loop_max) smb_stat.stat_loop_max = n;
            if (n >= POLLS - 1) {
                smb_kill();
                log(LOG_ERR, "SMB cannot clear error status (%#x)\n", st);
                smb_ctlr_initialized = 0;
                return false;
            }
        }
        last = st;
        if (n >= POLLS - 1) {
            smb_kill();
            log(LOG_ERR, "SMB busy timeout\n");
            smb_ctlr_initialized = 0;
            return false;
        }
        if (n >= SLOW_POLLS) DELAY(SLOW_POLL_US);
    }
}

// The protocol of a transfer, or 0 for a "send command" transfer of a size it cannot carry.
uint8_t smb_protocol(int mode, int count) {
    if (mode & SMB_MODE_CMD) {
        if (count == 1) return SMB_CNT_BYTE_DATA;
        if (count == 2) return SMB_CNT_WORD_DATA;
        return 0;
    }
    return (mode & SMB_MODE_BYTE) ? SMB_CNT_BYTE : SMB_CNT_BYTE_DATA;
}

// The protocol for count bytes; 0 (logged) for a "send command" transfer it cannot carry.
uint8_t smb_protocol_for(const char* who, int mode, int count) {
    uint8_t proto = smb_protocol(mode, count);
    if (proto == 0) printf("%s \"send command\" with > 2 bytes of data illegal\n", who);
    return proto;
}

// One transaction after its registers are loaded: start it and see it through.
[[nodiscard]] int smb_start(uint8_t proto, int mode) {
    int errs = smb_stat.dev_err;
    reg_out(SMB_HST_CNT, static_cast<uint8_t>(proto | SMB_CNT_START));
    if (!smb_ctlr_ready(true, mode)) return EIO;
    return smb_stat.dev_err != errs ? EIO : 0;
}

}  // namespace

int smb_ctlr_read(int addr, int index, int mode, int count, uint8_t* buf) {
    if (!smb_ctlr_initialized) {
        if (!(mode & SMB_MODE_QUIET)) printf("%s read requested when controller not initialized\n", "smb_ctlr_read:");
        return ENXIO;
    }
    if (count <= 0) return 0;
    uint8_t proto = smb_protocol_for("smb_ctlr_read:", mode, count);
    if (proto == 0) return 1;
    int step = proto == SMB_CNT_WORD_DATA ? 2 : 1;
    for (int done = 0; done < count; done += step) {
        if (!smb_ctlr_ready(false, mode)) return EIO;
        if (proto != SMB_CNT_BYTE) reg_out(SMB_HST_CMD, static_cast<uint8_t>(index));
        reg_out(SMB_HST_ADD, static_cast<uint8_t>(addr << 1 | 1));
        if (int e = smb_start(proto, mode); e != 0) return e;
        buf[done] = reg_in(SMB_HST_D0);
        if (step == 2) buf[done + 1] = reg_in(SMB_HST_D1);
        smb_stat.read_bytes += step;
        if (!(mode & SMB_MODE_CMD)) index++;
    }
    return 0;
}

int smb_ctlr_write(int addr, int index, int mode, int count, const uint8_t* buf) {
    if (!smb_ctlr_initialized) {
        printf("%s write requested when controller not initialized\n", "smb_ctlr_write:");
        return ENXIO;
    }
    if (count <= 0) return 0;
    uint8_t proto = smb_protocol_for("smb_ctlr_write:", mode, count);
    if (proto == 0) return 1;
    int step = proto == SMB_CNT_WORD_DATA ? 2 : 1;
    for (int done = 0; done < count; done += step) {
        if (!smb_ctlr_ready(false, mode)) return EIO;
        reg_out(SMB_HST_CMD, proto == SMB_CNT_BYTE ? buf[done] : static_cast<uint8_t>(index));
        reg_out(SMB_HST_ADD, static_cast<uint8_t>(addr << 1));
        if (proto != SMB_CNT_BYTE) reg_out(SMB_HST_D0, buf[done]);
        if (step == 2) reg_out(SMB_HST_D1, buf[done + 1]);
        if (int e = smb_start(proto, mode); e != 0) return e;
        smb_stat.write_bytes += step;
        if (!(mode & SMB_MODE_CMD)) index++;
    }
    return 0;
}

int smb_ctlr_get_stats(smb_stats* out) {
    if (!smb_ctlr_initialized) return EIO;
    *out = smb_stat;
    return 0;
}

void cfg_smb_interface(int on) {
    if (smb_cfg_interface_hook != nullptr) smb_cfg_interface_hook(on);
}

namespace {
constexpr int SMB_IOX_GROUP = 0x27;
constexpr int SMB_GROUPS = 16;
int group_byte = -1;  // the expander's byte, read once
}  // namespace

int chsmb_set_group(int group) {
    if (group < 0 || group >= SMB_GROUPS) return EINVAL;
    if (group_byte < 0) {
        uint8_t b;
        if (int e = smb_ctlr_read(SMB_IOX_GROUP, 0, SMB_MODE_BYTE, 1, &b); e != 0) {
            log(LOG_ERR, "IOX read failed\n");
            return e;
        }
        group_byte = b;
    }
    group_byte = (group_byte & 0xf0) | group;
    uint8_t b = static_cast<uint8_t>(group_byte);
    return smb_ctlr_write(SMB_IOX_GROUP, 0, SMB_MODE_BYTE, 1, &b);
}

void chsmb_init() { smb_hw_group_select_vector = chsmb_set_group; }

}  // namespace rk
