// The debugger's line editor: Emacs-style keys, arrow keys and a history of whole lines. The
// echo keeps the screen equal to the buffer: text after the cursor is redrawn, then the
// cursor backs up over it.
#include "ddb/db_lex.h"
#include "kern/systm.h"
#include "tty/cons.h"

namespace rk {

namespace {

constexpr int CTRL_A = 1, CTRL_B = 2, CTRL_D = 4, CTRL_E = 5, CTRL_F = 6, CTRL_K = 11, CTRL_N = 14,
              CTRL_P = 16, CTRL_R = 18, CTRL_T = 20, BLANK = ' ', BACKUP = '\b', ESC = 27;
constexpr int HIST_SIZE = 2048;

char* db_lbuf_start;
char* db_lbuf_end;
char* db_lc;  // the cursor
char* db_le;  // the end of the text
int escstate;
bool input_lost;

char db_lhistory[HIST_SIZE];
int db_lhistlsize, db_lhist_nlines;
int db_lhistidx = -1, db_lhistcur = -1;

void db_putstring(const char* s, int count) {
    while (--count >= 0) cnputc(*s++);
}

void db_putnchars(int c, int count) {
    while (--count >= 0) cnputc(c);
}

// Deletes n characters before (back) or at the cursor.
void db_delete(int n, bool back) {
    if (back) {
        db_lc -= n;
        db_putnchars(BACKUP, n);
    }
    for (char* p = db_lc; p < db_le - n; p++) {
        *p = p[n];
        cnputc(*p);
    }
    db_putnchars(BLANK, n);
    db_putnchars(BACKUP, static_cast<int>(db_le - db_lc));
    db_le -= n;
}

void db_delete_line() {
    db_delete(static_cast<int>(db_le - db_lc), false);
    db_delete(static_cast<int>(db_lc - db_lbuf_start), true);
    db_le = db_lc = db_lbuf_start;
}

// Replaces the buffer with history line n.
void db_hist_show(int n) {
    db_delete_line();
    const char* p = db_lhistory + n * db_lhistlsize;
    const char* end = p + db_lhistlsize;
    while (p < end && *p != '\0' && *p != '\n' && *p != '\r' && db_le < db_lbuf_end) *db_le++ = *p++;
    db_lc = db_le;
    db_putstring(db_lbuf_start, static_cast<int>(db_le - db_lbuf_start));
}

void db_hist_put(const char* line) {
    if (db_lhist_nlines <= 0) return;
    if (db_lhistidx >= db_lhist_nlines - 1) {
        memmove(db_lhistory, db_lhistory + db_lhistlsize, static_cast<size_t>((db_lhist_nlines - 1) * db_lhistlsize));
    } else {
        db_lhistidx++;
    }
    memcpy(db_lhistory + db_lhistidx * db_lhistlsize, line, static_cast<size_t>(db_lhistlsize));
}

// One key; true when it ends the line.
bool db_inputchar(int c) {
    if (escstate == 1) {
        escstate = c == '[' || c == 'O' ? 2 : 0;
        return false;
    }
    if (escstate == 2) {
        escstate = 0;
        switch (c) {
        case 'A': c = CTRL_P; break;
        case 'B': c = CTRL_N; break;
        case 'C': c = CTRL_F; break;
        case 'D': c = CTRL_B; break;
        default: return false;
        }
    }
    switch (c) {
    case ESC: escstate = 1; break;
    case CTRL_A:
        db_putnchars(BACKUP, static_cast<int>(db_lc - db_lbuf_start));
        db_lc = db_lbuf_start;
        break;
    case CTRL_B:
        if (db_lc > db_lbuf_start) {
            cnputc(BACKUP);
            db_lc--;
        }
        break;
    case CTRL_F:
        if (db_lc < db_le) cnputc(*db_lc++);
        break;
    case CTRL_E:
        db_putstring(db_lc, static_cast<int>(db_le - db_lc));
        db_lc = db_le;
        break;
    case BACKUP:
    case 127:
        if (db_lc > db_lbuf_start) db_delete(1, true);
        break;
    case CTRL_D:
        if (db_lc < db_le) db_delete(1, false);
        break;
    case CTRL_K:
        if (db_lc < db_le) db_delete(static_cast<int>(db_le - db_lc), false);
        break;
    case CTRL_T:
        if (db_lc - db_lbuf_start >= 2) {
            char t = db_lc[-1];
            db_lc[-1] = db_lc[-2];
            db_lc[-2] = t;
            db_putnchars(BACKUP, 2);
            cnputc(db_lc[-2]);
            cnputc(db_lc[-1]);
        }
        break;
    case CTRL_R:
        db_putstring("^R\n", 3);
        db_putstring(db_lbuf_start, static_cast<int>(db_le - db_lbuf_start));
        db_putnchars(BACKUP, static_cast<int>(db_le - db_lc));
        break;
    case CTRL_P:
        if (db_lhistcur >= 0) {
            db_hist_show(db_lhistcur);
            if (db_lhistcur > 0) db_lhistcur--;
        }
        break;
    case CTRL_N:
        if (db_lhistidx >= 0 && db_lhistcur < db_lhistidx) {
            db_lhistcur++;
            db_hist_show(db_lhistcur);
        } else {
            db_delete_line();
            db_lhistcur = db_lhistidx;
        }
        break;
    case -1:
        // Nobody can answer: the line ends here, and the caller hears of it.
        input_lost = true;
        c = '\r';
        [[fallthrough]];
    case '\n':
    case '\r':
        *db_le++ = static_cast<char>(c);
        return true;
    default:
        if (c < ' ' || c > '~') break;
        if (db_le == db_lbuf_end) {
            cnputc(7);
        } else {
            for (char* p = db_le; p > db_lc; p--) *p = p[-1];
            *db_lc++ = static_cast<char>(c);
            db_le++;
            cnputc(c);
            db_putstring(db_lc, static_cast<int>(db_le - db_lc));
            db_putnchars(BACKUP, static_cast<int>(db_le - db_lc));
        }
        break;
    }
    return false;
}

}  // namespace

bool db_input_lost() { return input_lost; }

int db_readline(char* lstart, int lsize) {
    if (lsize < 3) return 0;
    if (lsize != db_lhistlsize) {
        db_lhistlsize = lsize;
        db_lhist_nlines = HIST_SIZE / lsize;
        db_lhistidx = -1;
    }
    db_lhistcur = db_lhistidx;
    db_force_whitespace();
    db_lbuf_start = lstart;
    db_lbuf_end = lstart + lsize - 2;  // room for the newline and the NUL
    db_lc = db_le = lstart;
    escstate = 0;
    input_lost = false;
    while (!db_inputchar(cngetc())) {}
    db_printf("\n");
    *db_le = '\0';
    int n = static_cast<int>(db_le - db_lbuf_start);
    if (n > 1) {
        // The stored copy is the whole buffer: clear what lies past the text.
        memset(db_le + 1, 0, static_cast<size_t>(lstart + lsize - db_le - 1));
        db_hist_put(lstart);
    }
    return n;
}

}  // namespace rk
