// Generic descriptor and terminal ioctl commands that devices and sockets share.
#pragma once

#include "kern/types.h"

namespace rk {

enum : u_long {
    FIONREAD = 0x4004667f,   // int: bytes ready to read
    FIONBIO = 0x8004667e,    // int: non-blocking I/O on or off
    FIOASYNC = 0x8004667d,   // int: SIGIO on I/O on or off
    FIOSETOWN = 0x8004667c,  // int: signal owner
    FIOGETOWN = 0x4004667b,
    TIOCSPGRP = 0x80047476,  // int: owner process group
    TIOCGPGRP = 0x40047477,
    TIOCSCTTY = 0x20007461,  // become the caller's controlling terminal
};

}  // namespace rk
