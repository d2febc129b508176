// Stand-in: terminal output waits for the terminal layer; until then a terminal that is open
// takes characters until its queue is full.
#include "tty/tty.h"

namespace rk {

static bool tty_up(const tty* tp) {
    return (tp->t_state & (TS_ISOPEN | TS_CONNECTED)) == (TS_ISOPEN | TS_CONNECTED);
}

int tputchar(int c, tty* tp) {
    if (tp == nullptr || !tty_up(tp) || tp->t_outcc >= TTY_OUTQ_SIZE - 1) return -1;
    tp->t_outq[tp->t_outcc++] = static_cast<char>(c);
    return 0;
}

int ttycheckoutq(tty* tp, int) { return tty_up(tp) && tp->t_outcc < TTY_OUTQ_SIZE - 1; }

}  // namespace rk
