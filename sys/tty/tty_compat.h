// The old terminal interface's records, mode bits and speed codes.
#pragma once

#include "kern/types.h"
#include "tty/termios.h"

namespace rk {

struct sgttyb {
    int8_t sg_ispeed;
    int8_t sg_ospeed;
    int8_t sg_erase;
    int8_t sg_kill;
    int16_t sg_flags;
};
static_assert(sizeof(sgttyb) == 6, "TIOCGETP copies six bytes");

struct tchars {
    int8_t t_intrc, t_quitc, t_startc, t_stopc, t_eofc, t_brkc;
};
static_assert(sizeof(tchars) == 6, "TIOCGETC copies six bytes");

struct ltchars {
    int8_t t_suspc, t_dsuspc, t_rprntc, t_flushc, t_werasc, t_lnextc;
};
static_assert(sizeof(ltchars) == 6, "TIOCGLTC copies six bytes");

// The old mode word: the low half is the sgttyb word, the high half the local word.
constexpr int OLD_TANDEM = 0x1, OLD_CBREAK = 0x2, OLD_ECHO = 0x8, OLD_CRMOD = 0x10, OLD_RAW = 0x20,
              OLD_ODDP = 0x40, OLD_EVENP = 0x80, OLD_ANYP = OLD_ODDP | OLD_EVENP, OLD_XTABS = 0xc00,
              OLD_CRTBS = 0x10000, OLD_PRTERA = 0x20000, OLD_CRTERA = 0x40000, OLD_MDMBUF = 0x100000,
              OLD_LITOUT = 0x200000, OLD_TOSTOP = 0x400000, OLD_FLUSHO = 0x800000,
              OLD_NOHANG = 0x1000000, OLD_CRTKIL = 0x4000000, OLD_PASS8 = 0x8000000,
              OLD_CTLECH = 0x10000000, OLD_PENDIN = 0x20000000, OLD_DECCTQ = 0x40000000;
constexpr int OLD_NOFLSH = static_cast<int>(0x80000000u);

constexpr int NSPCODES = 18;
extern const int compatspcodes[NSPCODES];  // speed code -> bit/s
extern int ttydebug;

int ttcompatspeedtab(int speed);  // bit/s -> code of the fastest speed not above it
int ttcompatgetflags(const termios* t);
void ttcompatsetflags(int flags, termios* t);
void ttcompatsetlflags(int flags, termios* t);

}  // namespace rk
