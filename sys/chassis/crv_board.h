// What the control-board drivers tell the board identification: which board attached, the
// slot and chassis answers its FPGA gives, and its shutdown hook. Each entry stays empty until
// its driver attaches; an empty slot function answers -1, as a board whose registers are not
// mapped does.
#pragma once

#include "kern/types.h"

namespace rk {

struct crv_board_hooks {
    bool mcs_attached;
    bool cb_attached;
    bool scs_attached;
    int (*mcs_brell_get_re_id)();
    int (*cb_srl_get_re_id)();
    int (*scs_get_re_id)();
    int (*mcs_in_vaske_chassis)();  // 1 vaske chassis, 0 not, -1 no MCS mapped
    // Registered on "shutdown_pre_sync" by the identification.
    void (*shutdown_lovage)(void* arg, int howto);
    void (*shutdown_sorrel)(void* arg, int howto);
    void (*shutdown_chervil)(void* arg, int howto);
};
extern crv_board_hooks crv_boards;

// The shutdown hook the identification registered (null for none) and its handler entry.
extern void (*crv_shutdown_hook)(void* arg, int howto);
extern void* crv_shutdown_tag;
void shutdown_zorn(void* arg, int howto);

// The chassis tests: true when the chassis is the larger of the two the board fits.
bool crv_tarragon_chassis();
bool crv_fennel_chassis();
bool crv_borage_chassis();
int cb_in_quon_chassis();
int scs_in_borage_chassis();

}  // namespace rk
