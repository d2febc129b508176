// What the three control boards' nodes share: one character device per board whose minor
// selects the sub-device (minor 0 is the FPGA window), the superuser rule for everything that
// writes, the window's range check, and the lists of processes that asked for chassis events
// as signals.
#pragma once

#include "chassis/pcf8584.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct specinfo;
struct uio;

// A sub-device's entry points (the board's node forwards to them).
struct cb_subdev {
    int (*attach)();
    int (*open)(proc* p);
    int (*close)();
    int (*rw)(uio* uio, proc* p);
    int (*ioctl)(u_long cmd, caddr_t data, proc* p);
    bool (*reads_only)(u_long cmd);  // commands uid 1000 may give through a root descriptor
};

struct crv_cboard {
    int nminors;
    const cb_subdev* const* sw;  // by minor; null: no sub-device (minor 0 is the window)
    int (*window_rw)(uio* uio);
    int (*window_ioctl)(u_long cmd, caddr_t data);
    bool (*window_reads_only)(u_long cmd);
    // The board's own commands, taken for every minor first; ENOTTY: not one of them.
    int (*parent_ioctl)(u_long cmd, caddr_t data, proc* p);
    bool (*parent_reads_only)(u_long cmd);
    void (*window_opened)();
};

[[nodiscard]] int crv_cboard_open(const crv_cboard* b, specinfo* dev, proc* p);
[[nodiscard]] int crv_cboard_close(const crv_cboard* b, specinfo* dev);
[[nodiscard]] int crv_cboard_rw(const crv_cboard* b, specinfo* dev, uio* uio);
[[nodiscard]] int crv_cboard_ioctl(const crv_cboard* b, specinfo* dev, u_long cmd, caddr_t data, proc* p);
void crv_cboard_attach_subdevs(const crv_cboard* b);

// The window device: bytes at the file offset when offset >= 0, offset + length - 4 <= end
// and the offset is a multiple of align; else EIO.
[[nodiscard]] int crv_window_rw(uio* uio, uint32_t end, uint32_t align, uint8_t (*rd)(uint32_t),
                                void (*wr)(uint32_t, uint8_t));

// The selected-register block of the window ioctls 8 (read) and 9 (write): the flag byte
// chooses the fields; a write takes fields 2, 4 and 8 only.
struct crv_sel {
    uint8_t flags;  // 1: word, 2: half_a, 4: half_b, 8: byte_a, 0x10: byte_b
    uint8_t pad[3];
    uint32_t word;
    uint16_t half_a, half_b;
    uint8_t byte_a, byte_b;
    uint8_t pad2[2];
};
static_assert(sizeof(crv_sel) == 16, "ioctls 8 and 9 carry this");
static_assert(__builtin_offsetof(crv_sel, half_a) == 8 && __builtin_offsetof(crv_sel, byte_a) == 12);
// Where a board keeps the fields, in flag order 1, 2, 4, 8, 0x10.
struct crv_sel_regs {
    uint32_t word, half_a, half_b, byte_a, byte_b;
};
void crv_sel_read(crv_sel* s, const crv_sel_regs* r, uint32_t (*rd)(uint32_t off, int width));
void crv_sel_write(const crv_sel* s, const crv_sel_regs* r, void (*wr)(uint32_t off, int width, uint32_t v));

// A PCF8584 at byte registers of a board's window (CB, MCS): a write reaches the controller
// only when the push register is read after it; a microsecond's wait follows each access, and
// a group change is given 100.
template <uint8_t (*RD)(uint32_t), void (*WR)(uint32_t, uint8_t), uint32_t S0, uint32_t S1, uint32_t GROUP,
          uint32_t PUSH>
struct pcf8584_window {
    static uint8_t read(int reg) {
        uint8_t v = RD(reg == PCF_S0 ? S0 : S1);
        DELAY(1);
        return v;
    }
    static void write(int reg, uint8_t v) {
        WR(reg == PCF_S0 ? S0 : S1, v);
        (void)RD(PUSH);
        DELAY(1);
    }
    static void group_select(int group) {
        {
            SplGuard g(splhigh);
            WR(GROUP, static_cast<uint8_t>(group));
            (void)RD(PUSH);
        }
        DELAY(100);
    }
};

// Event signals: one record per process, newest first.
struct cb_sigp {
    proc* p;
    int mask;
    int signo;
    cb_sigp* next;
};
// A signal number delivery would stop the system on is refused (EINVAL).
[[nodiscard]] int crv_sigp_register(cb_sigp** head, proc* p, int mask, int signo);
void crv_sigp_remove(cb_sigp** head, proc* p);
void crv_sigp_signal(cb_sigp* head, int events);
void crv_sigp_clear(cb_sigp** head);

struct crv_sigreg {
    int32_t mask;
    int32_t signo;
};
static_assert(sizeof(crv_sigreg) == 8, "the registration ioctl carries this");

}  // namespace rk
