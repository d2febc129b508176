// Scan codes to key codes: the 0xe0 and 0xe1 prefixes of the extended keys, the older
// keyboards' remappings, Alt+keypad character entry, then the key map.
#include "dev/atkbdc/atkbd.h"

namespace rk {

namespace {

constexpr int SCAN_ALT = 0x38, SCAN_ALT_UP = 0xb8, SCAN_PREFIX_E0 = 0xe0, SCAN_PREFIX_E1 = 0xe1,
              SCAN_PREFIX_CTL = 0x1d, SCAN_RELEASE = 0x80;
constexpr uint32_t COMPOSE_OVERFLOW = 256;

// Key codes of the keys behind the 0xe0 prefix; 0 drops the scan code.
int e0_keycode(int keycode) {
    switch (keycode) {
    case 0x1c: return 0x59;  // keypad enter
    case 0x1d: return 0x5a;  // right control
    case 0x35: return 0x5b;  // keypad slash
    case 0x37: return 0x5c;  // print screen
    case 0x38: return 0x5d;  // right alt
    case 0x46: return 0x68;  // control-break
    case 0x47: return 0x5e;
    case 0x48: return 0x5f;
    case 0x49: return 0x60;
    case 0x4b: return 0x61;
    case 0x4d: return 0x62;
    case 0x4f: return 0x63;
    case 0x50: return 0x64;
    case 0x51: return 0x65;
    case 0x52: return 0x66;
    case 0x53: return 0x67;
    case 0x5b: return 0x69;  // left and right windows keys, menu
    case 0x5c: return 0x6a;
    case 0x5d: return 0x6b;
    default: return 0;  // fake shifts among them
    }
}

// The digit of a keypad key, or -1.
int keypad_digit(int keycode) {
    if (keycode >= 0x47 && keycode <= 0x49) return keycode - 0x40;
    if (keycode >= 0x4b && keycode <= 0x4d) return keycode - 0x47;
    if (keycode >= 0x4f && keycode <= 0x51) return keycode - 0x4e;
    if (keycode == 0x52) return 0;
    return -1;
}

int remap_for_type(int type, int keycode, int state) {
    if (type == KB_84) {
        if (keycode == 0x37 && (state & SHIFTS)) return 0x5c;
        if (keycode == 0x45 && (state & CTLS)) return 0x68;
        if (keycode == 0x46 && (state & CTLS)) return 0x6c;
    } else if (type == KB_101) {
        if (keycode == 0x5c && (state & ALTS)) return 0x54;
        if (keycode == 0x68 && (state & CTLS)) return 0x6c;
    }
    return keycode;
}

// Applies a prefix; -1 when the scan code is consumed.
int prefixed_keycode(atkbd_state* st, int scancode) {
    int keycode = scancode & 0x7f;
    int prefix = st->ks_prefix;
    st->ks_prefix = 0;
    switch (prefix) {
    case 0:
        if (scancode == SCAN_PREFIX_E0 || scancode == SCAN_PREFIX_E1) {
            st->ks_prefix = scancode;
            return -1;
        }
        if (scancode == SCAN_ALT && !(st->ks_flags & COMPOSE)) {
            st->ks_flags |= COMPOSE;
            st->ks_composed_char = 0;
        } else if (scancode == SCAN_ALT_UP && (st->ks_flags & COMPOSE)) {
            st->ks_flags &= ~COMPOSE;
            if (st->ks_composed_char > 0xff) st->ks_composed_char = 0;
        }
        return keycode;
    case SCAN_PREFIX_E0: {
        int k = e0_keycode(keycode);
        return k == 0 ? -1 : k;
    }
    case SCAN_PREFIX_E1:
        if (keycode == SCAN_PREFIX_CTL) st->ks_prefix = SCAN_PREFIX_CTL;
        return -1;
    default:  // 0xe1 0x1d: pause
        return keycode == 0x45 ? 0x68 : -1;
    }
}

enum class Compose { Next, Error, Pass };

Compose compose_step(atkbd_state* st, int keycode, bool released) {
    int digit = keypad_digit(keycode);
    if (digit >= 0) {
        if (released) return Compose::Next;
        // Stuck past the largest character: more digits never wrap back into range.
        uint32_t c = st->ks_composed_char * 10 + static_cast<uint32_t>(digit);
        st->ks_composed_char = st->ks_composed_char >= COMPOSE_OVERFLOW || c > 0xff ? COMPOSE_OVERFLOW : c;
        return st->ks_composed_char > 0xff ? Compose::Error : Compose::Next;
    }
    if (keycode == SCAN_ALT) return Compose::Pass;
    if (st->ks_composed_char > 0) {
        st->ks_flags &= ~COMPOSE;
        st->ks_composed_char = 0;
        return Compose::Error;
    }
    return Compose::Pass;
}

}  // namespace

uint32_t atkbd_read_char(kbd_dev* kbd, int wait) {
    auto* st = static_cast<atkbd_state*>(kbd->kb_data);
    for (;;) {
        if (!(st->ks_flags & COMPOSE) && st->ks_composed_char > 0) {
            uint32_t c = st->ks_composed_char;
            st->ks_composed_char = 0;
            return c > 0xff ? ERRKEY : c;
        }
        int scancode = wait ? read_kbd_data(st->kbdc) : read_kbd_data_no_wait(st->kbdc);
        if (scancode == -1) return NOKEY;
        kbd->kb_count++;
        if (st->ks_mode == K_RAW) return static_cast<uint32_t>(scancode);
        int keycode = prefixed_keycode(st, scancode);
        if (keycode < 0) continue;
        keycode = remap_for_type(kbd->kb_type, keycode, st->ks_state);
        bool released = (scancode & SCAN_RELEASE) != 0;
        if (st->ks_mode == K_CODE) return static_cast<uint32_t>(keycode | (scancode & SCAN_RELEASE));
        if (st->ks_flags & COMPOSE) {
            Compose r = compose_step(st, keycode, released);
            if (r == Compose::Next) continue;
            if (r == Compose::Error) return ERRKEY;
        }
        uint32_t c = genkbd_keyaction(kbd, keycode, released, &st->ks_state, &st->ks_accents);
        if (c != NOKEY) return c;
    }
}

}  // namespace rk
