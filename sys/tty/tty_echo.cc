// Output processing and echo: the column is tracked here so that erasing a tab knows how far
// to back up; the tab replay runs at spltty with output flushed so that it prints nothing.
#include "kern/spl.h"
#include "tty/tty.h"

namespace rk {

static constexpr uint8_t char_type_of(int c) {
    if (c >= 128) return CT_WORD;
    uint8_t t = 0;
    for (int v = c; v != 0; v >>= 1) t ^= static_cast<uint8_t>(v & 1);
    t = t ? CT_PARITY : 0;
    bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (word) t |= CT_WORD;
    CharClass k = c == '\b'   ? CharClass::Backspace
                  : c == '\n' ? CharClass::Newline
                  : c == '\t' ? CharClass::Tab
                  : c == '\f' ? CharClass::Vtab
                  : c == '\r' ? CharClass::Return
                  : (c < 32 || c == 127) ? CharClass::Control
                                         : CharClass::Ordinary;
    return static_cast<uint8_t>(t | static_cast<uint8_t>(k));
}

struct CharTypes {
    uint8_t t[256];
    constexpr CharTypes() : t() {
        for (int c = 0; c < 256; c++) t[c] = char_type_of(c);
    }
};
static constexpr CharTypes char_types;
const uint8_t char_type[256] = {
#define R(i) char_types.t[i], char_types.t[i + 1], char_types.t[i + 2], char_types.t[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R
};

constexpr int CEOT = 4;

static bool flushing(const tty* tp) { return (tp->t_termios.c_lflag & FLUSHO) != 0; }

static void count_out(tty* tp, int n) {
    tk_nout += n;
    tp->t_outcc += n;
}

// Tabs as spaces: as many as fit of the ones that reach the next stop.
static int expand_tab(tty* tp) {
    int n = 8 - (tp->t_column & 7);
    if (!flushing(tp)) {
        SplGuard g(spltty);
        static const uint8_t spaces[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        n -= b_to_q(spaces, n, &tp->t_outq);
        count_out(tp, n);
    }
    tp->t_column += n;
    return n != 0 ? -1 : '\t';
}

static int advance_column(int col, int c) {
    switch (char_class(c)) {
    case CharClass::Ordinary: return col + 1;
    case CharClass::Backspace: return col > 0 ? col - 1 : col;
    case CharClass::Newline:
    case CharClass::Return: return 0;
    case CharClass::Tab: return (col + 8) & ~7;
    default: return col;
    }
}

int ttyoutput(int c, tty* tp) {
    const termios& t = tp->t_termios;
    if (!(t.c_oflag & OPOST)) {
        if (flushing(tp)) return -1;
        if (putc(c, &tp->t_outq) != 0) return c;
        count_out(tp, 1);
        return -1;
    }
    c &= TTY_CHARMASK;
    if (c == '\t' && (t.c_oflag & OXTABS) && !(t.c_lflag & EXTPROC)) return expand_tab(tp);
    if (c == CEOT && (t.c_oflag & ONOEOT)) return -1;
    if (c == '\n' && (t.c_oflag & ONLCR)) {
        count_out(tp, 1);
        if (!flushing(tp) && putc('\r', &tp->t_outq) != 0) return c;
    }
    count_out(tp, 1);
    if (!flushing(tp) && putc(c, &tp->t_outq) != 0) return c;
    tp->t_column = advance_column(tp->t_column, c);
    return -1;
}

void ttyecho(int c, tty* tp) {
    const tcflag_t lflag = tp->t_termios.c_lflag;
    if (!(tp->t_state & TS_CNTTB)) tp->t_termios.c_lflag &= ~FLUSHO;
    if ((!(lflag & ECHO) && (c != '\n' || !(lflag & ECHONL))) || (lflag & EXTPROC)) return;
    int ch = c & TTY_CHARMASK;
    if ((lflag & ECHOCTL) && ((ch < 32 && c != '\t' && c != '\n') || ch == 127)) {
        (void)ttyoutput('^', tp);
        c = ch == 127 ? '?' : ch + 'A' - 1;
    }
    (void)ttyoutput(c, tp);
}

static void rubout_groups(tty* tp, int n) {
    while (n-- > 0) {
        (void)ttyoutput('\b', tp);
        (void)ttyoutput(' ', tp);
        (void)ttyoutput('\b', tp);
    }
}

static void echo_queue(clist* q, tty* tp) {
    int c;
    for (uint8_t* p = firstc(q, &c); p != nullptr; p = nextc(q, p, &c)) ttyecho(c, tp);
}

// A tab's width is learnt by echoing the line again with output flushed.
static void rub_tab(tty* tp) {
    int savecol;
    {
        SplGuard g(spltty);
        savecol = tp->t_column;
        tp->t_state |= TS_CNTTB;
        tp->t_termios.c_lflag |= FLUSHO;
        tp->t_column = tp->t_rocol;
        echo_queue(&tp->t_rawq, tp);
        tp->t_termios.c_lflag &= ~FLUSHO;
        tp->t_state &= ~TS_CNTTB;
    }
    int back = savecol - tp->t_column;
    tp->t_column = savecol;
    for (back = min(back, 8); back > 0; back--) (void)ttyoutput('\b', tp);
}

// Returns false when the line had to be retyped instead.
static bool rub_erase_echo(int c, tty* tp) {
    if (tp->t_rocount == 0) return false;
    if (c == ('\t' | TTY_QUOTE) || c == ('\n' | TTY_QUOTE)) {
        rubout_groups(tp, 2);
        return true;
    }
    switch (char_class(c)) {
    case CharClass::Ordinary: rubout_groups(tp, 1); break;
    case CharClass::Tab:
        if (tp->t_rocount < tp->t_rawq.c_cc) return false;
        rub_tab(tp);
        break;
    default:
        if (tp->t_termios.c_lflag & ECHOCTL) rubout_groups(tp, 2);
        break;
    }
    return true;
}

void ttyrub(int c, tty* tp) {
    const tcflag_t lflag = tp->t_termios.c_lflag;
    if (!(lflag & ECHO) || (lflag & EXTPROC)) return;
    tp->t_termios.c_lflag &= ~FLUSHO;
    if (lflag & ECHOE) {
        if (!rub_erase_echo(c, tp)) {
            ttyretype(tp);
            return;
        }
    } else if (lflag & ECHOPRT) {
        if (!(tp->t_state & TS_ERASE)) {
            tp->t_state |= TS_ERASE;
            (void)ttyoutput('\\', tp);
        }
        ttyecho(c, tp);
    } else {
        ttyecho(tp->t_termios.c_cc[VERASE], tp);
    }
    tp->t_rocount--;
}

void ttyretype(tty* tp) {
    if (tp->t_termios.c_cc[VREPRINT] != VDISABLE) ttyecho(tp->t_termios.c_cc[VREPRINT], tp);
    (void)ttyoutput('\n', tp);
    {
        SplGuard g(spltty);
        echo_queue(&tp->t_canq, tp);
        echo_queue(&tp->t_rawq, tp);
    }
    tp->t_state &= ~TS_ERASE;
    tp->t_rocount = tp->t_rawq.c_cc;
    tp->t_rocol = 0;
}

}  // namespace rk
