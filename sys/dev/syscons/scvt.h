// The console's keyboard side and screen switch as the rest of the console and the mouse
// use them: the switch protocol's steps and the lock state kept per screen.
#pragma once

#include "dev/syscons/syscons.h"
#include "kern/spl.h"

namespace rk {

// Softc flag: screen switches and key delivery held (nothing in this system sets it).
constexpr int SC_KEYS_HELD = 0x40;

int vt_proc_alive(scr_stat* scp);
int signal_vt_rel(scr_stat* scp);
int signal_vt_acq(scr_stat* scp);
// Completes a switch at level s (spltty); returns spltty's level again.
intrmask_t do_switch_scr(sc_softc* sc, intrmask_t s);

// A keyboard ioctl of the unit's keyboard; ENODEV without one or when it does not know it.
[[nodiscard]] int sc_kbd_ioctl(sc_softc* sc, u_long cmd, void* data);

// The screen's lock bits from the keyboard, and back to it (a mask of 15 sends them all).
[[nodiscard]] int save_kbd_state(scr_stat* scp);
[[nodiscard]] int update_kbd_state(scr_stat* scp, int bits, int mask);
[[nodiscard]] int update_kbd_leds(scr_stat* scp, int bits);

// The terminal's owner (a process whose controlling terminal it is) or the superuser; 0 or
// EPERM.
[[nodiscard]] int sc_owner_or_superuser(tty* tp, proc* p);

}  // namespace rk
