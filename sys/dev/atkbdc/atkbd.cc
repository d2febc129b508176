// The AT keyboard driver: probe and set-up of the keyboard through the controller, the
// keyboard-switch entries and the driver's ioctls. Every command sequence holds the
// controller's lock; reads, ioctls, the interrupt and the 100 ms poll run at spltty.
#include "dev/atkbdc/atkbd.h"

#include "dev/bus/hints.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/callout.h"

namespace rk {

uint32_t atkbd_read_char(kbd_dev* kbd, int wait);

namespace {

MALLOC_DEFINE(M_ATKBD, "atkbd");

constexpr int delays[] = {250, 500, 750, 1000};
constexpr int rates[] = {34,  38,  42,  46,  50,  55,  59,  63,  68,  76,  84,  92,  100, 110, 118, 126,
                         136, 152, 168, 184, 200, 220, 236, 252, 272, 304, 336, 368, 400, 440, 472, 504};

kbd_dev default_kbd;
atkbd_state default_kbd_state;
keymap_t default_keymap;
accentmap_t default_accentmap;
fkeytab_t default_fkeytab[ATKBD_FKEYS];

atkbd_state* state_of(kbd_dev* kbd) { return static_cast<atkbd_state*>(kbd->kb_data); }

class KbdcLock {
  public:
    explicit KbdcLock(kbdc_state* k) : k_(k), held_(kbdc_lock(k, true)) {}
    ~KbdcLock() {
        if (held_) (void)kbdc_lock(k_, false);
    }
    KbdcLock(const KbdcLock&) = delete;
    KbdcLock& operator=(const KbdcLock&) = delete;
    bool held() const { return held_; }

  private:
    kbdc_state* k_;
    bool held_;
};

[[nodiscard]] int write_kbd(kbdc_state* kbdc, int command, int data) {
    KbdcLock lock(kbdc);
    if (!lock.held()) return EBUSY;
    SplGuard s(spltty);
    if (send_kbd_command_and_data(kbdc, command, data) != KBD_ACK) (void)send_kbd_command(kbdc, KBDC_ENABLE_KBD);
    return 0;
}

void recover(kbdc_state* kbdc) {
    empty_both_buffers(kbdc, 10);
    (void)test_controller(kbdc);
    (void)test_kbd_port(kbdc);
}

int get_kbd_id(kbdc_state* kbdc) {
    empty_both_buffers(kbdc, 10);
    if (send_kbd_command(kbdc, KBDC_SEND_DEV_ID) != KBD_ACK) {
        recover(kbdc);
        return -1;
    }
    // The reads wait for the id bytes themselves (up to 200 ms each).
    int id1 = read_kbd_data(kbdc), id2 = id1 == -1 ? -1 : read_kbd_data(kbdc);
    if (id1 == -1 || id2 == -1) {
        recover(kbdc);
        return -1;
    }
    return (id2 << 8) | id1;
}

[[nodiscard]] int get_kbd_echo(kbdc_state* kbdc) {
    if (!setup_kbd_port(kbdc, true, false)) return ENXIO;
    // The echo command answers with itself, not with an acknowledgement.
    if (!write_kbd_command(kbdc, KBD_ECHO) || read_kbd_data(kbdc) != KBD_ECHO) {
        recover(kbdc);
        return ENXIO;
    }
    if (!setup_kbd_port(kbdc, true, true)) return ENXIO;
    return 0;
}

[[nodiscard]] int probe_keyboard(kbdc_state* kbdc, int) {
    KbdcLock lock(kbdc);
    if (!lock.held()) return ENXIO;
    (void)write_controller_command(kbdc, KBDC_DISABLE_KBD_PORT);
    empty_both_buffers(kbdc, 100);
    if (get_controller_command_byte(kbdc) == -1) {
        kbdc_set_device_mask(kbdc, kbdc_get_device_mask(kbdc) & ~KBD_KBD_CONTROL_BITS);
        return ENXIO;
    }
    (void)test_controller(kbdc);
    (void)test_kbd_port(kbdc);
    int err = get_kbd_echo(kbdc);
    kbdc_set_device_mask(kbdc, kbdc_get_device_mask(kbdc) | KBD_KBD_CONTROL_BITS);
    (void)setup_kbd_port(kbdc, true, true);
    return err;
}

int kbd_type_of(int id) {
    switch (id) {
    case 0x41ab: case 0x54ab: case 0x83ab: case 0x84ab: return KB_101;
    case -1: return KB_84;
    default: return KB_OTHER;
    }
}

[[nodiscard]] int init_keyboard(kbdc_state* kbdc, int* type, int flags) {
    KbdcLock lock(kbdc);
    if (!lock.held()) return EIO;
    (void)write_controller_command(kbdc, KBDC_DISABLE_KBD_PORT);
    empty_both_buffers(kbdc, 200);
    int c = get_controller_command_byte(kbdc);
    if (c == -1) {
        printf("atkbd: unable to get the current command byte value.\n");
        return EIO;
    }
    if (bootverbose) printf("atkbd: the current kbd controller command byte %04x\n", c);
    if (!setup_kbd_port(kbdc, true, false)) {
        printf("atkbd: unable to set the command byte.\n");
        return EIO;
    }
    int id = get_kbd_id(kbdc);
    *type = kbd_type_of(id);
    if (bootverbose) printf("atkbd: keyboard ID 0x%x (%d)\n", id, *type);
    auto restore = [&]() { (void)set_controller_command_byte(kbdc, 0xff, c); };
    if (!(flags & KB_CONF_NO_RESET) && !reset_kbd(kbdc)) {
        recover(kbdc);
        restore();
        if (bootverbose) printf("atkbd: failed to reset the keyboard.\n");
        return EIO;
    }
    if (flags & KB_CONF_ALT_SCANSET) {
        if (send_kbd_command_and_data(kbdc, KBDC_SET_SCANCODE_SET, 1) != KBD_ACK) {
            restore();
            printf("atkbd: unable to set the XT keyboard mode.\n");
            return EIO;
        }
        c &= ~KBD_TRANSLATION;
    }
    constexpr int mask = KBD_TRANSLATION | KBD_OVERRIDE_KBD_LOCK | KBD_KBD_CONTROL_BITS;
    if (!set_controller_command_byte(kbdc, mask, (c & (KBD_TRANSLATION | KBD_OVERRIDE_KBD_LOCK)) | KBD_ENABLE_KBD_INT)) {
        restore();
        printf("atkbd: unable to enable the keyboard port and intr.\n");
        return EIO;
    }
    return 0;
}

void get_typematic(kbd_dev* kbd) {
    int delay_code, rate_code;
    if (atkbd_bios_typematic(&delay_code, &rate_code) != 0) return;
    kbd->kb_delay1 = typematic_delay(delay_code << 5);
    kbd->kb_delay2 = typematic_rate(rate_code);
}

// Sets up the keyboard's hardware: LEDs from the lock bits and the typematic values.
void setup_keyboard(kbd_dev* kbd) {
    atkbd_state* st = state_of(kbd);
    int leds = st->ks_state & LOCK_MASK;
    (void)atkbdsw.ioctl(kbd, KDSETLED, reinterpret_cast<caddr_t>(&leds));
    get_typematic(kbd);
    int delay_rate[2] = {kbd->kb_delay1, kbd->kb_delay2};
    (void)atkbdsw.ioctl(kbd, KDSETREPEAT, reinterpret_cast<caddr_t>(delay_rate));
}

struct unit_storage {
    kbd_dev kbd;
    atkbd_state state;
    keymap_t keymap;
    accentmap_t accentmap;
    fkeytab_t fkeytab[ATKBD_FKEYS];
};

[[nodiscard]] int find_or_make(int unit, kbd_dev** kbdp) {
    if (unit == ATKBD_DEFAULT) {
        *kbdp = &default_kbd;
        default_kbd.kb_data = &default_kbd_state;
        return 0;
    }
    int index = kbd_find_keyboard("atkbd", unit);
    if (index >= 0) {
        *kbdp = kbd_get_keyboard(index);
        atkbdsw.clear_state(*kbdp);
        return 0;
    }
    auto* u = static_cast<unit_storage*>(malloc(sizeof(unit_storage), M_ATKBD, M_NOWAIT | M_ZERO));
    if (u == nullptr) return ENOMEM;
    u->kbd.kb_data = &u->state;
    *kbdp = &u->kbd;
    return 0;
}

keymap_t* keymap_of(kbd_dev* kbd) {
    return kbd == &default_kbd ? &default_keymap : &reinterpret_cast<unit_storage*>(kbd)->keymap;
}
accentmap_t* accentmap_of(kbd_dev* kbd) {
    return kbd == &default_kbd ? &default_accentmap : &reinterpret_cast<unit_storage*>(kbd)->accentmap;
}
fkeytab_t* fkeytab_of(kbd_dev* kbd) {
    return kbd == &default_kbd ? default_fkeytab : reinterpret_cast<unit_storage*>(kbd)->fkeytab;
}

[[nodiscard]] int first_probe(kbd_dev* kbd, int unit, int ctlr, int flags) {
    kbdc_state* kbdc = atkbdc_open(ctlr);
    if (kbdc == nullptr) return ENXIO;
    atkbd_state* st = state_of(kbd);
    void* data = kbd->kb_data;
    kbd_init_struct(kbd, "atkbd", KB_OTHER, unit, flags, 0, 0);
    kbd->kb_data = data;
    bzero(st, sizeof(*st));
    st->kbdc = kbdc;
    *keymap_of(kbd) = key_map;
    *accentmap_of(kbd) = accent_map;
    bcopy(fkey_tab, fkeytab_of(kbd), sizeof(fkeytab_t) * ATKBD_FKEYS);
    kbd_set_maps(kbd, keymap_of(kbd), accentmap_of(kbd), fkeytab_of(kbd), ATKBD_FKEYS);
    if (probe_keyboard(kbdc, flags) == 0) kbd->kb_flags &= ~KB_NO_DEVICE;
    else if (flags & KB_CONF_FAIL_IF_NO_KBD) return ENXIO;
    atkbdsw.clear_state(kbd);
    st->ks_mode = K_XLATE;
    kbd->kb_flags |= KB_PROBED;
    return 0;
}

// --- keyboard switch entries

// Unit 0's probe is its record's first probe: the initialisation that follows (the console's,
// then the bus's) finds it probed instead of asking the keyboard the same again (6 ms).
int atkbd_probe(int unit, void* arg, int flags) {
    if (unit == ATKBD_DEFAULT) {
        if (KBD_IS_PROBED(&default_kbd)) return 0;
        kbd_dev* kbd;
        if (int error = find_or_make(unit, &kbd); error != 0) return error;
        return first_probe(kbd, unit, static_cast<int*>(arg)[0], flags);
    }
    kbdc_state* kbdc = atkbdc_open(static_cast<int*>(arg)[0]);
    if (kbdc == nullptr) return ENXIO;
    if (probe_keyboard(kbdc, flags) != 0 && (flags & KB_CONF_FAIL_IF_NO_KBD)) return ENXIO;
    return 0;
}

int atkbd_init(int unit, kbd_dev** kbdp, void* arg, int flags) {
    if (unit == ATKBD_DEFAULT && KBD_IS_INITIALIZED(&default_kbd) && KBD_IS_CONFIGURED(&default_kbd)) {
        *kbdp = &default_kbd;
        return 0;
    }
    kbd_dev* kbd;
    if (int error = find_or_make(unit, &kbd); error != 0) return error;
    auto undo = [&](int error) {
        if (kbd != &default_kbd && !KBD_IS_VALID(kbd)) free(kbd, M_ATKBD);
        return error;
    };
    if (!KBD_IS_PROBED(kbd)) {
        if (int error = first_probe(kbd, unit, static_cast<int*>(arg)[0], flags); error != 0) return undo(error);
    }
    if (!KBD_IS_INITIALIZED(kbd) && !(flags & KB_CONF_PROBE_ONLY)) {
        kbd->kb_config = flags & ~KB_CONF_PROBE_ONLY;
        if (KBD_HAS_DEVICE(kbd) && init_keyboard(state_of(kbd)->kbdc, &kbd->kb_type, kbd->kb_config) != 0 &&
            (flags & KB_CONF_FAIL_IF_NO_KBD))
            return undo(ENXIO);
        setup_keyboard(kbd);
        kbd->kb_flags |= KB_INITIALIZED;
    }
    if (!KBD_IS_CONFIGURED(kbd)) {
        if (kbd_register(kbd) < 0) return undo(ENXIO);
        kbd->kb_flags |= KB_ATTACHED;
    }
    *kbdp = kbd;
    return 0;
}

// A unit other than the default one goes away with its tables.
int atkbd_term(kbd_dev* kbd) {
    if (int error = kbd_unregister(kbd); error != 0) return error;
    if (kbd != &default_kbd) free(kbd, M_ATKBD);
    return 0;
}

int atkbd_intr(kbd_dev* kbd, void*) {
    unsigned seen = kbd->kb_count;
    if (KBD_IS_ACTIVE(kbd) && KBD_IS_BUSY(kbd)) {
        (void)kbd->kb_callback(kbd, KBDIO_KEYINPUT, kbd->kb_callback_arg);
    } else {
        while (atkbd_read_char(kbd, 0) != NOKEY) {
        }
    }
    // A keyboard plugged in late, once it has sent something: the poll also calls here for
    // the mouse's bytes, and setting up an absent keyboard would drain them.
    if (!KBD_HAS_DEVICE(kbd) && kbd->kb_count != seen) {
        if (init_keyboard(state_of(kbd)->kbdc, &kbd->kb_type, kbd->kb_config) == 0) {
            setup_keyboard(kbd);
            kbd->kb_flags &= ~KB_NO_DEVICE;
        }
    }
    return 0;
}

int atkbd_test_if(kbd_dev* kbd) {
    kbdc_state* kbdc = state_of(kbd)->kbdc;
    empty_both_buffers(kbdc, 10);
    SplGuard s(spltty);
    if (!test_controller(kbdc) || test_kbd_port(kbdc) != 0) return EIO;
    return 0;
}

int atkbd_enable(kbd_dev* kbd) {
    SplGuard s(spltty);
    kbd->kb_active++;
    return 0;
}

int atkbd_disable(kbd_dev* kbd) {
    SplGuard s(spltty);
    if (kbd->kb_active > 0) kbd->kb_active--;
    return 0;
}

int atkbd_read(kbd_dev* kbd, int wait) {
    kbdc_state* kbdc = state_of(kbd)->kbdc;
    int c = wait ? read_kbd_data(kbdc) : read_kbd_data_no_wait(kbdc);
    if (c != -1) kbd->kb_count++;
    return KBD_IS_ACTIVE(kbd) ? c : -1;
}

int atkbd_check(kbd_dev* kbd) {
    if (!KBD_IS_ACTIVE(kbd)) return 0;
    return kbdc_data_ready(state_of(kbd)->kbdc) ? 1 : 0;
}

int atkbd_check_char(kbd_dev* kbd) {
    if (!KBD_IS_ACTIVE(kbd)) return 0;
    atkbd_state* st = state_of(kbd);
    if (!(st->ks_flags & COMPOSE) && st->ks_composed_char != 0) return 1;
    return kbdc_data_ready(st->kbdc) ? 1 : 0;
}

// The record keeps the bits asked for, not the lamps lit: the caps lamp standing in for the
// alt lock must not come back as a caps lock when translation resumes from the LED state.
int set_leds(kbd_dev* kbd, int leds) {
    atkbd_state* st = state_of(kbd);
    int lit = leds;
    if (st->ks_mode == K_XLATE && kbd->kb_keymap->n_keys > ALTGR_OFFSET) {
        lit = (leds & ALKED) ? (leds | CLKED) : (leds & ~CLKED);
    }
    if (KBD_HAS_DEVICE(kbd)) {
        if (int error = write_kbd(st->kbdc, KBDC_SET_LEDS, lock_to_atled(lit & LED_MASK)); error != 0) return error;
    }
    kbd->kb_led = leds;
    return 0;
}

int set_typematic_code(kbd_dev* kbd, int code) {
    if (!KBD_HAS_DEVICE(kbd)) return 0;
    if (int error = write_kbd(state_of(kbd)->kbdc, KBDC_SET_TYPEMATIC, code); error != 0) return error;
    kbd->kb_delay1 = typematic_delay(code);
    kbd->kb_delay2 = typematic_rate(code);
    return 0;
}

int atkbd_ioctl(kbd_dev* kbd, u_long cmd, caddr_t arg) {
    SplGuard s(spltty);
    atkbd_state* st = state_of(kbd);
    int v = (cmd & 0x20000000) || (cmd & 0x80000000) ? *reinterpret_cast<int*>(arg) : 0;
    switch (cmd) {
    case KDGKBMODE: *reinterpret_cast<int*>(arg) = st->ks_mode; return 0;
    case KDSKBMODE:
        if (v != K_RAW && v != K_XLATE && v != K_CODE) return EINVAL;
        if (v == K_XLATE && st->ks_mode != K_XLATE) st->ks_state = (st->ks_state & ~LOCK_MASK) | kbd->kb_led;
        if (st->ks_mode != v) {
            st->ks_mode = v;
            atkbdsw.clear_state(kbd);
        }
        return 0;
    case KDGETLED: *reinterpret_cast<int*>(arg) = kbd->kb_led; return 0;
    case KDSETLED:
        if (v & ~LOCK_MASK) return EINVAL;
        return set_leds(kbd, v);
    case KDGKBSTATE: *reinterpret_cast<int*>(arg) = st->ks_state & LOCK_MASK; return 0;
    case KDSKBSTATE:
        if (v & ~LOCK_MASK) return EINVAL;
        st->ks_state = (st->ks_state & ~LOCK_MASK) | v;
        return set_leds(kbd, v);
    case KDSETRAD:
        if (v & ~0x7f) return EINVAL;
        return set_typematic_code(kbd, v);
    case KDSETREPEAT: {
        const int* dr = reinterpret_cast<const int*>(arg);
        return set_typematic_code(kbd, typematic(dr[0], dr[1]));
    }
    case PIO_KEYMAP:
    case PIO_DEADKEYMAP:
    case PIO_KEYMAPENT:
        st->ks_accents = 0;
        return genkbd_commonioctl(kbd, cmd, arg);
    default: return genkbd_commonioctl(kbd, cmd, arg);
    }
}

int atkbd_lock(kbd_dev* kbd, int lock) { return kbdc_lock(state_of(kbd)->kbdc, lock != 0) ? 1 : 0; }

void atkbd_clear_state(kbd_dev* kbd) {
    atkbd_state* st = state_of(kbd);
    st->ks_flags = 0;
    st->ks_polling = 0;
    st->ks_state &= LOCK_MASK;
    st->ks_accents = 0;
    st->ks_composed_char = 0;
    st->ks_prefix = 0;
}

int atkbd_get_state(kbd_dev* kbd, void* buf, size_t len) {
    if (len == 0) return sizeof(atkbd_state);
    if (len < sizeof(atkbd_state)) return -1;
    bcopy(kbd->kb_data, buf, sizeof(atkbd_state));
    return 0;
}

int atkbd_set_state(kbd_dev* kbd, void* buf, size_t len) {
    if (len < sizeof(atkbd_state)) return ENOMEM;
    if (static_cast<atkbd_state*>(buf)->kbdc != state_of(kbd)->kbdc) return ENOMEM;
    bcopy(buf, kbd->kb_data, sizeof(atkbd_state));
    return 0;
}

int atkbd_poll(kbd_dev* kbd, int on) {
    SplGuard s(spltty);
    atkbd_state* st = state_of(kbd);
    if (on) st->ks_polling++;
    else if (st->ks_polling > 0) st->ks_polling--;
    return 0;
}

int atkbd_configure(int flags) {
    if (atkbdc_configure() != 0) return 0;
    int disabled = 0;
    if (resource_int_value("atkbd", ATKBD_DEFAULT, "disabled", &disabled) == 0 && disabled != 0) {
        int index = kbd_find_keyboard("atkbd", ATKBD_DEFAULT);
        if (index >= 0) {
            kbd_dev* kbd = kbd_get_keyboard(index);
            if (kbd_unregister(kbd) == 0) kbd->kb_flags &= ~KB_ATTACHED;
        }
        return 0;
    }
    int hint_flags = 0;
    (void)resource_int_value("atkbd", ATKBD_DEFAULT, "flags", &hint_flags);
    int arg[2] = {-1, -1};
    kbd_dev* kbd;
    if (atkbd_probe(ATKBD_DEFAULT, arg, flags | hint_flags) != 0) return 0;
    if (atkbd_init(ATKBD_DEFAULT, &kbd, arg, flags | hint_flags) != 0) return 0;
    return 1;
}

kbddriver atkbd_kbd_driver = {nullptr, "atkbd", &atkbdsw, atkbd_configure};
KEYBOARD_DRIVER(atkbd_kbd_driver);

void atkbd_timeout(void* arg) {
    auto* kbd = static_cast<kbd_dev*>(arg);
    {
        SplGuard s(spltty);
        kbdc_state* kbdc = state_of(kbd)->kbdc;
        if (kbdc_lock(kbdc, true)) {
            (void)kbdc_lock(kbdc, false);
            if (atkbdsw.check_char(kbd)) (void)atkbdsw.intr(kbd, nullptr);
        }
    }
    (void)timeout(atkbd_timeout, arg, hz / 10);
}

}  // namespace

keyboard_switch atkbdsw = {
    atkbd_probe,     atkbd_init,          atkbd_term,     atkbd_intr,   atkbd_test_if,
    atkbd_enable,    atkbd_disable,       atkbd_read,     atkbd_check,  atkbd_read_char,
    atkbd_check_char, atkbd_ioctl,        atkbd_lock,     atkbd_clear_state, atkbd_get_state,
    atkbd_set_state, genkbd_get_fkeystr,  atkbd_poll,     genkbd_diag,
};

__attribute__((weak)) int atkbd_bios_typematic(int*, int*) { return ENODEV; }

int typematic(int delay, int rate) {
    int i;
    for (i = 3; i > 0; i--)
        if (delay >= delays[i]) break;
    int f;
    for (f = 31; f > 0; f--)
        if (rates[f] <= rate) break;
    return (i << 5) | f;
}

int typematic_delay(int code) { return delays[(code >> 5) & 3]; }
int typematic_rate(int code) { return rates[code & 0x1f]; }

int atkbd_probe_unit(int unit, int ctlr, int irq, int flags) {
    keyboard_switch* sw = kbd_get_switch("atkbd");
    if (sw == nullptr) return ENXIO;
    int arg[2] = {ctlr, irq};
    return sw->probe(unit, arg, flags);
}

int atkbd_attach_unit(int unit, kbd_dev** kbdp, int ctlr, int irq, int flags) {
    keyboard_switch* sw = kbd_get_switch("atkbd");
    if (sw == nullptr) return ENXIO;
    int arg[2] = {ctlr, irq};
    if (int error = sw->probe(unit, arg, flags); error != 0) return error;
    if (int error = sw->init(unit, kbdp, arg, flags); error != 0) return error;
    (void)sw->enable(*kbdp);
    atkbd_timeout(*kbdp);
    if (bootverbose) sw->diag(*kbdp, bootverbose);
    return 0;
}

void atkbd_isa_intr(void* arg) {
    auto* kbd = static_cast<kbd_dev*>(arg);
    keyboard_switch* sw = kbdsw_of(kbd);
    if (sw != nullptr) (void)sw->intr(kbd, nullptr);
}

}  // namespace rk
