// The AT keyboard behind the i8042: a keyboard of the registry with its default tables, the
// scan-code translation (prefixes, Alt+keypad entry) and its LED and typematic commands.
#pragma once

#include "dev/atkbdc/atkbdc.h"
#include "dev/kbd/kbdreg.h"

namespace rk {

constexpr int ATKBD_DEFAULT = 0, ATKBD_DEFAULT_KEYS = 109, ATKBD_FKEYS = 96;
// Configuration flags.
constexpr int KB_CONF_FAIL_IF_NO_KBD = 0x1, KB_CONF_NO_RESET = 0x2, KB_CONF_ALT_SCANSET = 0x4,
              KB_CONF_PROBE_ONLY = 0x10000;
constexpr int COMPOSE = 0x1;  // driver flag: an Alt+keypad character is being entered

struct atkbd_state {
    kbdc_state* kbdc;
    int ks_mode;
    int ks_flags;
    int ks_polling;
    int ks_state;
    int ks_accents;
    uint32_t ks_composed_char;
    int ks_prefix;
};

// The defaults every unit starts from: a US-English map of 109 keys, the ISO 8859-1 accents
// and the function-key strings.
extern const keymap_t key_map;
extern const accentmap_t accent_map;
extern const fkeytab_t* const fkey_tab;
extern keyboard_switch atkbdsw;

// The typematic code for a delay and a repeat period in milliseconds, and back.
int typematic(int delay, int rate);
int typematic_delay(int code);
int typematic_rate(int code);

// The BIOS's typematic codes: 0 with the delay and rate codes, or ENODEV. The PC provides it.
int atkbd_bios_typematic(int* delay_code, int* rate_code);

// Bus glue: arg of probe and init is {controller unit, irq}.
[[nodiscard]] int atkbd_probe_unit(int unit, int ctlr, int irq, int flags);
[[nodiscard]] int atkbd_attach_unit(int unit, kbd_dev** kbdp, int ctlr, int irq, int flags);
void atkbd_isa_intr(void* arg);

}  // namespace rk
