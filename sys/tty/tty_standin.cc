// Stand-in: terminal writing (tputchar, ttycheckoutq with their output processing and
// wake-ups) waits for the terminal read/write layer; until then a terminal that is open takes
// characters unprocessed until its output queue holds TTY_STANDIN_OUTQ.
#include "tty/tty.h"

namespace rk {

constexpr int TTY_STANDIN_OUTQ = 511;

static bool tty_up(const tty* tp) {
    return (tp->t_state & (TS_ISOPEN | TS_CONNECTED)) == (TS_ISOPEN | TS_CONNECTED);
}

int tputchar(int c, tty* tp) {
    if (tp == nullptr || !tty_up(tp) || tp->t_outq.c_cc >= TTY_STANDIN_OUTQ) return -1;
    return putc(c & TTY_CHARMASK, &tp->t_outq);
}

int ttycheckoutq(tty* tp, int) { return tty_up(tp) && tp->t_outq.c_cc < TTY_STANDIN_OUTQ; }

}  // namespace rk
