// The "sc" emulator's per-screen state.
#pragma once

#include "dev/syscons/syscons.h"

namespace rk {

struct module;
using module_t = module*;

struct color_t {
    int16_t fg, bg;
};

struct term_stat {
    int flags;
    int esc;  // 0 normal, 1 after ESC, 2 after ESC [, 3 after ESC [ =, 5 after ESC (
    int num_param;
    int last_param;
    int param[5];
    int saved_xpos, saved_ypos;
    int attr_mask;
    int cur_attr;
    color_t cur_color;
    color_t std_color;
    color_t rev_color;
    color_t dflt_std_color;
    color_t dflt_rev_color;
};

int scterm_sc_module_event(module_t mod, int event, void* arg);

}  // namespace rk
