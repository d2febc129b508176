// Terminal modes: the termios record and the flag and control-character names, as ioctls and
// the exported terminal records carry them.
#pragma once

#include "kern/types.h"

namespace rk {

using tcflag_t = uint32_t;
using cc_t = uint8_t;
using speed_t = uint32_t;

constexpr int NCCS = 20;
constexpr cc_t VDISABLE = 0xff;  // a slot no received character matches

enum : int {
    VEOF = 0, VEOL = 1, VEOL2 = 2, VERASE = 3, VWERASE = 4, VKILL = 5, VREPRINT = 6,
    VINTR = 8, VQUIT = 9, VSUSP = 10, VDSUSP = 11, VSTART = 12, VSTOP = 13, VLNEXT = 14,
    VDISCARD = 15, VMIN = 16, VTIME = 17, VSTATUS = 18,
};

// Input flags.
constexpr tcflag_t IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10,
                   ISTRIP = 0x20, INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IXON = 0x200,
                   IXOFF = 0x400, IXANY = 0x800, IMAXBEL = 0x2000,
                   IBACKDEL = 0x4000;  // with VERASE BS or DEL, both BS and DEL erase
// Output flags.
constexpr tcflag_t OPOST = 0x1, ONLCR = 0x2, OXTABS = 0x4, ONOEOT = 0x8;
// Control flags.
constexpr tcflag_t CIGNORE = 0x1, CSIZE = 0x300, CS5 = 0, CS6 = 0x100, CS7 = 0x200, CS8 = 0x300,
                   CSTOPB = 0x400, CREAD = 0x800, PARENB = 0x1000, PARODD = 0x2000,
                   HUPCL = 0x4000, CLOCAL = 0x8000, CCTS_OFLOW = 0x10000, CRTS_IFLOW = 0x20000,
                   CDTR_IFLOW = 0x40000, CDSR_OFLOW = 0x80000, MDMBUF = 0x100000;
// Local flags.
constexpr tcflag_t ECHOKE = 0x1, ECHOE = 0x2, ECHOK = 0x4, ECHO = 0x8, ECHONL = 0x10,
                   ECHOPRT = 0x20, ECHOCTL = 0x40, ISIG = 0x80, ICANON = 0x100,
                   ALTWERASE = 0x200, IEXTEN = 0x400, EXTPROC = 0x800, TOSTOP = 0x400000,
                   FLUSHO = 0x800000, NOKERNINFO = 0x2000000, PENDIN = 0x20000000,
                   NOFLSH = 0x80000000;

struct termios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_cc[NCCS];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
static_assert(sizeof(termios) == 44, "ioctls and the exported terminal record carry termios");

struct winsize {
    uint16_t ws_row;
    uint16_t ws_col;
    uint16_t ws_xpixel;
    uint16_t ws_ypixel;
};
static_assert(sizeof(winsize) == 8, "window-size ioctls copy it");

extern const cc_t ttydefchars[NCCS];
void termioschars(termios* t);

}  // namespace rk
