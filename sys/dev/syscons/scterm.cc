// The registry of terminal emulators, and the cursor and clearing operations every emulator
// shares.
#include "dev/syscons/syscons.h"

#include "kern/errno.h"
#include "kern/systm.h"

SET_DECLARE(scterm_set);

namespace rk {

namespace {
sc_term_sw* sc_term_list;
}

int sc_term_add(sc_term_sw* sw) {
    sw->next = sc_term_list;
    sc_term_list = sw;
    return 0;
}

int sc_term_remove(sc_term_sw* sw) {
    for (sc_term_sw** pp = &sc_term_list; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == sw) {
            *pp = sw->next;
            sw->next = nullptr;
            break;
        }
    }
    return 0;
}

sc_term_sw* sc_term_match(const char* name) {
    bool any = strcmp(name, "*") == 0;
    if (sc_term_list != nullptr) {
        for (sc_term_sw* p = sc_term_list; p != nullptr; p = p->next)
            if (any || strcmp(p->te_name, name) == 0) return p;
        return nullptr;
    }
    for (void** e = SET_BEGIN(scterm_set); e < SET_LIMIT(scterm_set); e++) {
        auto* p = static_cast<sc_term_sw*>(*e);
        if (any || strcmp(p->te_name, name) == 0) return p;
    }
    return nullptr;
}

sc_term_sw* sc_term_match_by_number(int index) {
    if (index <= 0) return nullptr;
    if (sc_term_list != nullptr) {
        for (sc_term_sw* p = sc_term_list; p != nullptr; p = p->next)
            if (--index <= 0) return p;
        return nullptr;
    }
    for (void** e = SET_BEGIN(scterm_set); e < SET_LIMIT(scterm_set); e++)
        if (--index <= 0) return static_cast<sc_term_sw*>(*e);
    return nullptr;
}

void sc_move_cursor(scr_stat* scp, int x, int y) {
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    if (x >= scp->xsize) x = scp->xsize - 1;
    if (y >= scp->ysize) y = scp->ysize - 1;
    scp->xpos = x;
    scp->ypos = y;
    scp->cursor_pos = scp->ypos * scp->xsize + scp->xpos;
}

void sc_clear_screen(scr_stat* scp) {
    (*scp->tsw->te_clear)(scp);
    scp->cursor_oldpos = scp->cursor_pos;
    sc_remove_cutmarking(scp);
}

}  // namespace rk
