// Terminals (stand-in: what the kernel printf needs of a terminal until the terminal
// layer lands).
#pragma once

#include "kern/types.h"

namespace rk {

struct pgrp;
struct session;

constexpr int TS_ISOPEN = 0x20;
constexpr int TS_CONNECTED = 0x800000;
constexpr int TTY_OUTQ_SIZE = 512;

struct tty {
    int t_state;
    pgrp* t_pgrp;         // foreground process group
    session* t_session;
    dev_t t_dev;          // device number, as the process listing reports it
    int t_outcc;          // characters in the output queue
    char t_outq[TTY_OUTQ_SIZE];
};

// One character to the terminal's output queue; negative when the terminal cannot take it.
int tputchar(int c, tty* tp);
// Non-zero when the output queue can take more without waiting.
int ttycheckoutq(tty* tp, int wait);

}  // namespace rk
