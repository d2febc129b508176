// The cut mark of a screen: the marked cells the screen update shows reversed.
#include "dev/syscons/syscons.h"

namespace rk {

void sc_remove_cutmarking(scr_stat* scp) {
    if (scp->mouse_cut_end >= 0) {
        int s = scp->mouse_cut_start < scp->mouse_cut_end ? scp->mouse_cut_start : scp->mouse_cut_end;
        int e = scp->mouse_cut_start < scp->mouse_cut_end ? scp->mouse_cut_end : scp->mouse_cut_start;
        if (s < scp->start) scp->start = s;
        if (e > scp->end) scp->end = e;
    }
    scp->mouse_cut_start = scp->xsize * scp->ysize;
    scp->mouse_cut_end = -1;
    scp->status &= ~MOUSE_CUTTING;
}

bool sc_cutmark_range(const scr_stat* scp, int* start, int* end) {
    if (scp->mouse_cut_end < 0) return false;
    if (scp->mouse_cut_start <= scp->mouse_cut_end) {
        *start = scp->mouse_cut_start;
        *end = scp->mouse_cut_end;
    } else {
        *start = scp->mouse_cut_end;
        *end = scp->mouse_cut_start - 1;
    }
    return true;
}

int sc_inside_cutmark(const scr_stat* scp, int pos) {
    int start, end;
    return sc_cutmark_range(scp, &start, &end) && pos >= start && pos <= end;
}

}  // namespace rk
