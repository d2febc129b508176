// Key code to character or special key, under the keyboard state word: modifiers, locks,
// lock-shift keys that toggle the alt lock when pressed alone, and dead keys for accents.
#include "dev/kbd/kbdreg.h"

namespace rk {

namespace {

void set_leds(kbd_dev* kbd, int state) {
    int leds = state & LOCK_MASK;
    keyboard_switch* sw = kbdsw_of(kbd);
    if (sw != nullptr) (void)sw->ioctl(kbd, KDSETLED, reinterpret_cast<caddr_t>(&leds));
}

// A dead key: pending, or its accent character when pressed twice.
uint32_t save_accent_key(kbd_dev* kbd, int key, int* accents) {
    int i = key - F_ACC + 1;
    const accentmap_t* am = kbd->kb_accentmap;
    if (am == nullptr || i > am->n_accs || am->acc[i - 1].accchar == 0) {
        *accents = 0;
        return ERRKEY;
    }
    if (i == *accents) {
        *accents = 0;
        return am->acc[i - 1].accchar;
    }
    *accents = i;
    return NOKEY;
}

uint32_t make_accent_char(kbd_dev* kbd, uint32_t ch, int* accents) {
    int i = *accents;
    *accents = 0;
    if (i < 1 || i > NUM_DEADKEYS || kbd->kb_accentmap == nullptr) return ERRKEY;
    const acc_t* acc = &kbd->kb_accentmap->acc[i - 1];
    if (ch == ' ') return acc->accchar;
    for (const auto& pair : acc->map) {
        if (pair[0] == 0) break;
        if (pair[0] == ch) return pair[1];
    }
    return ERRKEY;
}

// The modifier a lock-shift key stands for, and the state bit of each modifier.
int lockshift_modifier(int action) {
    switch (action) {
    case LSHA: return LSH;
    case RSHA: return RSH;
    case LCTRA: return LCTR;
    case RCTRA: return RCTR;
    case LALTA: return LALT;
    case RALTA: return RALT;
    default: return -1;
    }
}

int modifier_bit(int action) {
    switch (action) {
    case LSH: return SHIFTS1;
    case RSH: return SHIFTS2;
    case LCTR: return CTLS1;
    case RCTR: return CTLS2;
    case LALT: return ALTS1;
    case RALT: return ALTS2;
    case ASH: return AGRS1;
    case META: return METAS1;
    default: return 0;
    }
}

struct lock_key {
    int action, lock, held;
};
constexpr lock_key lock_keys[] = {
    {CLK, CLKED, CLKDOWN}, {NLK, NLKED, NLKDOWN}, {SLK, SLKED, SLKDOWN}, {ALK, ALKED, ALKDOWN},
};

const lock_key* find_lock_key(int action) {
    for (const auto& l : lock_keys)
        if (l.action == action) return &l;
    return nullptr;
}

uint32_t key_released(kbd_dev* kbd, int action, bool special, int* shiftstate) {
    int state = *shiftstate;
    if (!special) {
        *shiftstate = state & ~SHIFTAON;
        return NOKEY;
    }
    if (const lock_key* l = find_lock_key(action)) {
        state &= ~l->held;
    } else if (int mod = lockshift_modifier(action); mod >= 0) {
        if ((state & SHIFTAON) && !(state & ALKDOWN)) {
            state = (state ^ ALKED) | ALKDOWN;
            set_leds(kbd, state);
            state &= ~ALKDOWN;
        }
        action = mod;
        state &= ~modifier_bit(action);
    } else {
        state &= ~modifier_bit(action);
    }
    *shiftstate = state & ~SHIFTAON;
    return SPCLKEY | RELKEY | static_cast<uint32_t>(action);
}

uint32_t special_pressed(kbd_dev* kbd, int action, int* shiftstate, int* accents) {
    int state = *shiftstate & ~SHIFTAON;
    uint32_t result = SPCLKEY | static_cast<uint32_t>(action);
    if (int bit = modifier_bit(action)) {
        state |= bit;
    } else if (const lock_key* l = find_lock_key(action)) {
        if (!(state & l->held)) {
            state = (state ^ l->lock) | l->held;
            set_leds(kbd, state);
        }
    } else if (int mod = lockshift_modifier(action); mod >= 0) {
        state |= SHIFTAON | modifier_bit(mod);
        result = SPCLKEY | static_cast<uint32_t>(mod);
    } else if (action == BTAB) {
        *accents = 0;
        result |= BKEY;
    } else if (action == NEXT || (action >= RBT && action <= SPSC) || (action >= STBY && action <= PNC) ||
               action == HALT || action == PDWN) {
        *accents = 0;
    } else if (action >= F_ACC && action <= L_ACC) {
        result = save_accent_key(kbd, action, accents);
        if (result != NOKEY && result != ERRKEY && (state & METAS)) result |= MKEY;
    } else if (*accents > 0) {
        *accents = 0;
        result = ERRKEY;
    } else if (action >= F_FN && action <= L_FN) {
        result |= FKEY;
    }
    *shiftstate = state;
    return result;
}

}  // namespace

uint32_t genkbd_keyaction(kbd_dev* kbd, int keycode, int released, int* shiftstate, int* accents) {
    if (kbd->kb_keymap == nullptr || keycode < 0 || keycode >= NUM_KEYS) return NOKEY;
    int state = *shiftstate;
    int f = state & (AGRS | ALKED);
    if ((f == AGRS1 || f == AGRS2 || f == ALKED) && keycode < ALTGR_OFFSET) keycode += ALTGR_OFFSET;
    const keyent_t* key = &kbd->kb_keymap->key[keycode];
    int i = ((state & SHIFTS) ? 1 : 0) | ((state & CTLS) ? 2 : 0) | ((state & ALTS) ? 4 : 0);
    if (((key->flgs & FLAG_LOCK_C) && (state & CLKED)) || ((key->flgs & FLAG_LOCK_N) && (state & NLKED))) i ^= 1;
    int action = key->map[i];
    bool special = (key->spcl & (0x80 >> i)) != 0;
    if (released) return key_released(kbd, action, special, shiftstate);
    if (special) return special_pressed(kbd, action, shiftstate, accents);
    *shiftstate = state & ~SHIFTAON;
    uint32_t result = static_cast<uint32_t>(action);
    if (*accents > 0) {
        result = make_accent_char(kbd, result, accents);
        if (result == ERRKEY) return result;
    }
    if (state & METAS) result |= MKEY;
    return result;
}

}  // namespace rk
