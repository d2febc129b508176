// Scroll-back: each screen keeps the lines that left its top in a ring of whole lines, bounded
// by a default per screen and one budget of extra lines shared by all screens.
#include "dev/syscons/syscons.h"

#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

int extra_history_size = 14400;

namespace {

constexpr int SC_HISTORY_SIZE = 100;
constexpr u_long CONS_HISTORY = 0x80046309;

int default_lines(int rows) { return rows > SC_HISTORY_SIZE ? rows : SC_HISTORY_SIZE; }

void copy_history(sc_vtb* from, sc_vtb* to) {
    int lines = sc_vtb_rows(from);
    int cols = sc_vtb_cols(from);
    int cols1 = sc_vtb_cols(to);
    int w = cols < cols1 ? cols : cols1;
    int pos = sc_vtb_tail(from);
    for (int i = 0; i < lines; i++) {
        sc_vtb_append(from, pos, to, w);
        if (cols1 > w) sc_vtb_seek(to, sc_vtb_pos(to, sc_vtb_tail(to), cols1 - w));
        pos = sc_vtb_pos(from, pos, cols);
    }
}

void history_to_screen(scr_stat* scp) {
    sc_vtb* h = scp->history;
    for (int i = 1; i <= scp->ysize; i++) {
        int pos = sc_vtb_pos(h, scp->history_pos, -scp->xsize * i);
        sc_vtb_copy(h, pos, &scp->vtb, scp->xsize * (scp->ysize - i), scp->xsize);
    }
    mark_all(scp);
}

bool usable(const scr_stat* scp) { return scp->history != nullptr && sc_vtb_valid(scp->history); }

}  // namespace

int sc_alloc_history_buffer(scr_stat* scp, int lines, int prev_ysize, int wait) {
    if (lines <= 0) lines = SC_HISTORY_SIZE;
    if (lines < scp->ysize) lines = scp->ysize;
    int d = default_lines(scp->ysize);

    sc_vtb* prev = scp->history;
    scp->history = nullptr;
    int delta = 0;
    if (prev != nullptr) {
        int cur = sc_vtb_rows(prev);
        int min_lines = default_lines(prev_ysize);
        if (cur > min_lines) delta = cur - min_lines;
    }
    if (lines > d && lines - d > delta + extra_history_size) {
        scp->history = prev;
        return EINVAL;
    }
    auto* h = static_cast<sc_vtb*>(malloc(sizeof(sc_vtb), M_DEVBUF, (wait ? M_WAITOK : M_NOWAIT) | M_ZERO));
    if (h != nullptr) {
        if (lines > d) extra_history_size -= lines - d;
        sc_vtb_init(h, VTB_RINGBUFFER, scp->xsize, lines, nullptr, wait);
        if (sc_vtb_valid(h)) {
            int blank = scp->sc != nullptr ? scp->sc->scr_map[0x20] : ' ';
            sc_vtb_clear(h, blank, 0x0700);
            if (prev != nullptr && sc_vtb_valid(prev)) copy_history(prev, h);
        }
        scp->history_pos = sc_vtb_tail(h);
    } else {
        scp->history_pos = 0;
    }
    if (prev != nullptr) {
        extra_history_size += delta;
        sc_vtb_destroy(prev);
        free(prev, M_DEVBUF);
    }
    scp->history = h;
    return 0;
}

void sc_free_history_buffer(scr_stat* scp, int prev_ysize) {
    sc_vtb* h = scp->history;
    if (h == nullptr) return;
    scp->history = nullptr;
    int cur = sc_vtb_rows(h);
    int min_lines = default_lines(prev_ysize);
    if (cur > min_lines) extra_history_size += cur - min_lines;
    sc_vtb_destroy(h);
    free(h, M_DEVBUF);
}

void sc_hist_save(scr_stat* scp) {
    if (!usable(scp)) return;
    sc_vtb_append(&scp->vtb, 0, scp->history, scp->xsize * scp->ysize);
    scp->history_pos = sc_vtb_tail(scp->history);
}

int sc_hist_restore(scr_stat* scp) {
    if (!usable(scp)) return 1;
    int ret;
    if (scp->history_pos != sc_vtb_tail(scp->history)) {
        scp->history_pos = sc_vtb_tail(scp->history);
        history_to_screen(scp);
        ret = 0;
    } else {
        ret = 1;
    }
    sc_vtb_seek(scp->history, sc_vtb_pos(scp->history, sc_vtb_tail(scp->history), -scp->xsize * scp->ysize));
    return ret;
}

void sc_hist_home(scr_stat* scp) {
    if (!usable(scp)) return;
    scp->history_pos = sc_vtb_tail(scp->history);
    history_to_screen(scp);
}

void sc_hist_end(scr_stat* scp) {
    if (!usable(scp)) return;
    scp->history_pos = sc_vtb_pos(scp->history, sc_vtb_tail(scp->history), scp->xsize * scp->ysize);
    history_to_screen(scp);
}

int sc_hist_up_line(scr_stat* scp) {
    if (!usable(scp)) return -1;
    if (sc_vtb_pos(scp->history, scp->history_pos, -scp->xsize * scp->ysize) == sc_vtb_tail(scp->history))
        return -1;
    scp->history_pos = sc_vtb_pos(scp->history, scp->history_pos, -scp->xsize);
    history_to_screen(scp);
    return 0;
}

int sc_hist_down_line(scr_stat* scp) {
    if (!usable(scp)) return -1;
    if (scp->history_pos == sc_vtb_tail(scp->history)) return -1;
    scp->history_pos = sc_vtb_pos(scp->history, scp->history_pos, scp->xsize);
    history_to_screen(scp);
    return 0;
}

int sc_hist_ioctl(scr_stat* scp, tty*, u_long cmd, caddr_t data, int, proc*) {
    if (cmd != CONS_HISTORY) return ENOIOCTL;
    int lines = *reinterpret_cast<int*>(data);
    if (lines <= 0) return EINVAL;
    if (scp->status & BUFFER_SAVED) return EBUSY;
    return sc_alloc_history_buffer(scp, lines > scp->ysize ? lines : scp->ysize, scp->ysize, 1);
}

}  // namespace rk
