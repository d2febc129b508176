// What a keyboard shows its clients and user space: the key map, accent map and function-key
// formats, the keyboard state word, translation results, action codes and the keyboard ioctls.
#pragma once

#include "kern/types.h"

namespace rk {

// Keyboard state word: lock bits, modifiers held, lock keys held.
constexpr int CLKED = 0x1, NLKED = 0x2, SLKED = 0x4, ALKED = 0x8, LOCK_MASK = 0xf, LED_MASK = 0x7;
constexpr int SHIFTS1 = 0x10000, SHIFTS2 = 0x20000, SHIFTS = SHIFTS1 | SHIFTS2;
constexpr int CTLS1 = 0x40000, CTLS2 = 0x80000, CTLS = CTLS1 | CTLS2;
constexpr int ALTS1 = 0x100000, ALTS2 = 0x200000, ALTS = ALTS1 | ALTS2;
constexpr int AGRS1 = 0x400000, AGRS2 = 0x800000, AGRS = AGRS1 | AGRS2;
constexpr int METAS1 = 0x1000000, METAS2 = 0x2000000, METAS = METAS1 | METAS2;
constexpr int NLKDOWN = 0x4000000, SLKDOWN = 0x8000000, CLKDOWN = 0x10000000, ALKDOWN = 0x20000000;
constexpr int SHIFTAON = 0x40000000;

// Translation results: a character (0-255), or flags with a code in the low byte.
constexpr uint32_t NOKEY = 0x100, FKEY = 0x200, MKEY = 0x400, BKEY = 0x800, ERRKEY = 0x2000,
                   RELKEY = 0x4000, SPCLKEY = 0x8000;
constexpr uint32_t KEYCHAR(uint32_t c) { return c & 0xff; }
constexpr uint32_t KEYFLAGS(uint32_t c) { return c & ~0xffu; }

// Action codes of a special key-map entry.
enum : int {
    NOP = 0, LSH = 2, RSH = 3, CLK = 4, NLK = 5, SLK = 6, LALT = 7, BTAB = 8, LCTR = 9, NEXT = 10,
    F_SCR = 11, L_SCR = 26, F_FN = 27, L_FN = 122, RCTR = 128, RALT = 129, ALK = 130, ASH = 131, META = 132,
    RBT = 133, DBG = 134, SUSP = 135, SPSC = 136, DGRA = 137, DACU = 138, DCIR = 139, DTIL = 140,
    DMAC = 141, DBRE = 142, DDOT = 143, DUML = 144, DSLA = 145, DRIN = 146, DCED = 147,
    DAPO = 148, DDAC = 149, DOGO = 150, DCAR = 151, STBY = 152, PREV = 153, PNC = 154, LSHA = 155,
    RSHA = 156, LCTRA = 157, RCTRA = 158, LALTA = 159, RALTA = 160, HALT = 161, PDWN = 162,
};
constexpr int F_ACC = DGRA, L_ACC = DCAR, NUM_DEADKEYS = 15, NUM_ACCENTCHARS = 52;
constexpr int fkey_action(int x) { return F_FN + x - 1; }  // function key x, 1-based
constexpr int scr_action(int x) { return F_SCR + x - 1; }  // screen x, 1-based

// Key-map entry flags and shift states.
constexpr uint8_t FLAG_LOCK_C = 0x1, FLAG_LOCK_N = 0x2;
constexpr int NUM_STATES = 8, NUM_KEYS = 256, ALTGR_OFFSET = 128;

struct keyent_t {
    uint8_t map[NUM_STATES];
    uint8_t spcl;  // bit 0x80 >> s: the result for state s is an action
    uint8_t flgs;
};
static_assert(sizeof(keyent_t) == 10);

struct keymap_t {
    uint16_t n_keys;
    keyent_t key[NUM_KEYS];
};
static_assert(sizeof(keymap_t) == 2562);

struct acc_t {
    uint8_t accchar;
    uint8_t map[NUM_ACCENTCHARS][2];  // base, accented; base 0 ends the list
};
static_assert(sizeof(acc_t) == 105);

struct accentmap_t {
    uint16_t n_accs;
    acc_t acc[NUM_DEADKEYS];
};
static_assert(sizeof(accentmap_t) == 1578);

constexpr int MAXFK = 16;
struct fkeytab_t {
    uint8_t str[MAXFK];
    uint8_t len;
};
static_assert(sizeof(fkeytab_t) == 17);

struct fkeyarg_t {
    uint16_t keynum;
    char keydef[MAXFK];
    char flen;
};
static_assert(sizeof(fkeyarg_t) == 20);

struct keyarg_t {
    uint16_t keynum;
    keyent_t key;
};
static_assert(sizeof(keyarg_t) == 12);

struct keyboard_info_t {
    int32_t kb_index;
    char kb_name[16];
    int32_t kb_unit, kb_type, kb_config, kb_flags;
};
static_assert(sizeof(keyboard_info_t) == 36);

struct keyboard_repeat_t {
    int32_t kb_repeat[2];  // delay, rate in ms
};
static_assert(sizeof(keyboard_repeat_t) == 8);

// Keyboard ioctls.
constexpr u_long KDGKBMODE = 0x40044b06, KDSKBMODE = 0x20004b07, KDGKBSTATE = 0x40044b13,
                 KDSKBSTATE = 0x20004b14, KDGKBTYPE = 0x40044b40, KDGETLED = 0x40044b41, KDSETLED = 0x20004b42,
                 KDSETRAD = 0x20004b43, KDGKBINFO = 0x40244b65, KDSETREPEAT = 0x80084b66,
                 KDGETREPEAT = 0x40084b67;
constexpr u_long GETFKEY = 0xc0146b00, SETFKEY = 0xc0146b01, GIO_KEYMAP = 0x4a026b06, PIO_KEYMAP = 0x8a026b07,
                 GIO_DEADKEYMAP = 0x462a6b08, PIO_DEADKEYMAP = 0x862a6b09, GIO_KEYMAPENT = 0xc00c6b0a,
                 PIO_KEYMAPENT = 0x800c6b0b;
constexpr int K_RAW = 0, K_XLATE = 1, K_CODE = 2;
constexpr int KB_OTHER = 0, KB_84 = 1, KB_101 = 2;

// Lock bits (caps, num, scroll) to the AT keyboard's LED bits.
constexpr int lock_to_atled(int bits) {
    return ((bits & CLKED) ? 4 : 0) | ((bits & NLKED) ? 2 : 0) | ((bits & SLKED) ? 1 : 0);
}

}  // namespace rk
