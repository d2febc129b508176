// Terminal ioctl commands: the numbers programs pass, with the payload size in bits 16-28.
#pragma once

#include "kern/fd/filio.h"
#include "kern/types.h"

namespace rk {

enum : u_long {
    TIOCHPCL = 0x20007402,
    TIOCEXCL = 0x2000740d,
    TIOCNXCL = 0x2000740e,
    TIOCFLUSH = 0x80047410,
    TIOCGETA = 0x402c7413,
    TIOCSETA = 0x802c7414,
    TIOCSETAW = 0x802c7415,
    TIOCSETAF = 0x802c7416,
    TIOCGETD = 0x4004741a,
    TIOCSETD = 0x8004741b,
    TIOCGDRAINWAIT = 0x40047456,
    TIOCSDRAINWAIT = 0x80047457,
    TIOCDRAIN = 0x2000745e,
    TIOCSIG = 0x2000745f,
    TIOCEXT = 0x80047460,
    TIOCCONS = 0x80047462,
    TIOCSTAT = 0x20007465,
    TIOCUCNTL = 0x80047466,
    TIOCSWINSZ = 0x80087467,
    TIOCGWINSZ = 0x40087468,
    TIOCREMOTE = 0x80047469,
    TIOCSTART = 0x2000746e,
    TIOCSTOP = 0x2000746f,
    TIOCPKT = 0x80047470,
    TIOCNOTTY = 0x20007471,
    TIOCSTI = 0x80017472,
    TIOCOUTQ = 0x40047473,
    TIOCCBRK = 0x2000747a,
    TIOCSBRK = 0x2000747b,
    // The old interface's, translated onto the ones above.
    OTIOCGETD = 0x40047400,
    OTIOCSETD = 0x80047401,
    TIOCGETP = 0x40067408,
    TIOCSETP = 0x80067409,
    TIOCSETN = 0x8006740a,
    TIOCSETC = 0x80067411,
    TIOCGETC = 0x40067412,
    TIOCGLTC = 0x40067474,
    TIOCSLTC = 0x80067475,
    TIOCLGET = 0x4004747c,
    TIOCLSET = 0x8004747d,
    TIOCLBIC = 0x8004747e,
    TIOCLBIS = 0x8004747f,
    OTIOCCONS = 0x20007462,
};

// The user-control range of a pseudo-terminal master: command n in the low byte.
constexpr u_long TIOCUCNTL_BASE = 0x20007500;
constexpr bool tioc_is_ucntl(u_long cmd) { return (cmd & ~0xfful) == TIOCUCNTL_BASE; }

// Packet-mode status bits before a master's read.
constexpr uint8_t TIOCPKT_DATA = 0x00, TIOCPKT_FLUSHREAD = 0x01, TIOCPKT_FLUSHWRITE = 0x02,
                  TIOCPKT_STOP = 0x04, TIOCPKT_START = 0x08, TIOCPKT_NOSTOP = 0x10,
                  TIOCPKT_DOSTOP = 0x20, TIOCPKT_IOCTL = 0x40;

}  // namespace rk
