// A screen of a console unit without an adapter, for the host tests: its text buffer on the
// caller's cells, its device record and an open terminal.
#pragma once

#include "dev/syscons/syscons.h"
#include "kern/conf/conf.h"
#include "tty/tty.h"

namespace rk {

inline void fake_screen(sc_softc* sc, scr_stat* s, int index, int cols, int rows, uint16_t* cells, specinfo* dev,
                        tty* tp) {
    s->index = index;
    s->sc = sc;
    s->xsize = cols;
    s->ysize = rows;
    s->font_size = 16;
    s->kbd_mode = K_XLATE;
    s->mouse_cut_start = cols * rows;
    s->mouse_cut_end = -1;
    sc_vtb_init(&s->vtb, VTB_MEMORY, cols, rows, cells, 0);
    dev->si_drv1 = s;
    dev->si_un.tty.si_tty = tp;
    tp->t_state = TS_ISOPEN;
}

}  // namespace rk
