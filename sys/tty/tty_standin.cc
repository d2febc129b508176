// Stand-in: waits for terminal writing (tputchar and ttycheckoutq with output processing).
// Until then a terminal that is open takes characters unprocessed until its output queue
// holds TTY_STANDIN_OUTQ.
#include "tty/tty.h"

namespace rk {

constexpr int TTY_STANDIN_OUTQ = 511;

// A queue without reserved blocks is refused here rather than in putc, whose complaint
// would come back through printf to this terminal.
static bool tty_up(const tty* tp) {
    return (tp->t_state & (TS_ISOPEN | TS_CONNECTED)) == (TS_ISOPEN | TS_CONNECTED) &&
           tp->t_outq.c_cbreserved > 0;
}

int tputchar(int c, tty* tp) {
    if (tp == nullptr || !tty_up(tp) || tp->t_outq.c_cc >= TTY_STANDIN_OUTQ) return -1;
    return putc(c & TTY_CHARMASK, &tp->t_outq);
}

int ttycheckoutq(tty* tp, int) { return tty_up(tp) && tp->t_outq.c_cc < TTY_STANDIN_OUTQ; }

}  // namespace rk
