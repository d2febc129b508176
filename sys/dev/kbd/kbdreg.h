// The keyboard registry: records served by a driver's switch, allocated by one client at a
// time (the owner token), and the translation every driver shares. Registry changes,
// allocation and the common ioctls run at spltty, the level of the keyboard interrupt.
#pragma once

#include "dev/kbd/kbdio.h"
#include "kern/linker/linker_set.h"

namespace rk {

struct keyboard_switch;

// Status flags.
constexpr int KB_REGISTERED = 0x10000, KB_NO_DEVICE = 0x20000, KB_PROBED = 0x40000, KB_INITIALIZED = 0x80000,
              KB_ATTACHED = 0x100000, KB_BUSY = 0x200000;
// Callback events.
constexpr int KBDIO_KEYINPUT = 0, KBDIO_UNLOADING = 1;

struct kbd_dev;
using kbd_callback_func = int (*)(kbd_dev* kbd, int event, void* arg);

struct kbd_dev {
    int kb_index;
    int kb_flags;
    int kb_active;
    void* kb_token;
    kbd_callback_func kb_callback;
    void* kb_callback_arg;
    int kb_config;
    const char* kb_name;
    int kb_unit;
    int kb_type;
    int kb_io_base;
    int kb_io_size;
    int kb_led;
    keymap_t* kb_keymap;
    accentmap_t* kb_accentmap;
    fkeytab_t* kb_fkeytab;
    int kb_fkeytab_size;
    void* kb_data;
    int kb_delay1;
    int kb_delay2;
    unsigned kb_count;
};

struct keyboard_switch {
    int (*probe)(int unit, void* arg, int flags);
    int (*init)(int unit, kbd_dev** kbdp, void* arg, int flags);
    int (*term)(kbd_dev* kbd);
    int (*intr)(kbd_dev* kbd, void* arg);
    int (*test_if)(kbd_dev* kbd);
    int (*enable)(kbd_dev* kbd);
    int (*disable)(kbd_dev* kbd);
    int (*read)(kbd_dev* kbd, int wait);
    int (*check)(kbd_dev* kbd);
    uint32_t (*read_char)(kbd_dev* kbd, int wait);
    int (*check_char)(kbd_dev* kbd);
    int (*ioctl)(kbd_dev* kbd, u_long cmd, caddr_t data);
    int (*lock)(kbd_dev* kbd, int lock);
    void (*clear_state)(kbd_dev* kbd);
    int (*get_state)(kbd_dev* kbd, void* buf, size_t len);
    int (*set_state)(kbd_dev* kbd, void* buf, size_t len);
    const uint8_t* (*get_fkeystr)(kbd_dev* kbd, int fkey, size_t* len);
    int (*poll)(kbd_dev* kbd, int on);
    void (*diag)(kbd_dev* kbd, int level);
};

struct kbddriver {
    kbddriver* next;
    const char* name;
    keyboard_switch* kbdsw;
    int (*configure)(int flags);
};

// Drivers compiled in are in kbddriver_set; kbd_add_driver adds others at run time.
#define KEYBOARD_DRIVER(drv) DATA_SET(kbddriver_set, drv)

inline bool KBD_IS_VALID(const kbd_dev* k) { return (k->kb_flags & KB_REGISTERED) != 0; }
inline bool KBD_IS_BUSY(const kbd_dev* k) { return (k->kb_flags & KB_BUSY) != 0; }
inline bool KBD_IS_ACTIVE(const kbd_dev* k) { return k->kb_active != 0; }
inline bool KBD_HAS_DEVICE(const kbd_dev* k) { return (k->kb_flags & KB_NO_DEVICE) == 0; }
inline bool KBD_IS_PROBED(const kbd_dev* k) { return (k->kb_flags & KB_PROBED) != 0; }
inline bool KBD_IS_INITIALIZED(const kbd_dev* k) { return (k->kb_flags & KB_INITIALIZED) != 0; }
inline bool KBD_IS_CONFIGURED(const kbd_dev* k) { return (k->kb_flags & KB_ATTACHED) != 0; }

// The switch of the keyboard with that index (null when none).
keyboard_switch* kbd_switch(int index);

[[nodiscard]] int kbd_add_driver(kbddriver* driver);
void kbd_delete_driver(kbddriver* driver);
int kbd_register(kbd_dev* kbd);  // index or -1
[[nodiscard]] int kbd_unregister(kbd_dev* kbd);
keyboard_switch* kbd_get_switch(const char* driver);
int kbd_find_keyboard(const char* driver, int unit);
int kbd_allocate(const char* driver, int unit, void* token, kbd_callback_func func, void* arg);
[[nodiscard]] int kbd_release(kbd_dev* kbd, void* token);
[[nodiscard]] int kbd_change_callback(kbd_dev* kbd, void* token, kbd_callback_func func, void* arg);
kbd_dev* kbd_get_keyboard(int index);
int kbd_configure(int flags);

void kbd_init_struct(kbd_dev* kbd, const char* name, int type, int unit, int config, int port, int port_size);
void kbd_set_maps(kbd_dev* kbd, keymap_t* keymap, accentmap_t* accmap, fkeytab_t* fkeymap, int fkeymap_size);

// The ioctls every driver shares; ENOIOCTL for others.
int genkbd_commonioctl(kbd_dev* kbd, u_long cmd, caddr_t arg);
const uint8_t* genkbd_get_fkeystr(kbd_dev* kbd, int fkey, size_t* len);
void genkbd_diag(kbd_dev* kbd, int level);
// Translates one key code (pressed or released) under the state word and pending accent.
uint32_t genkbd_keyaction(kbd_dev* kbd, int keycode, int released, int* shiftstate, int* accents);

// The keyboard's switch entries, by record.
inline keyboard_switch* kbdsw_of(kbd_dev* kbd) { return kbd_switch(kbd->kb_index); }

}  // namespace rk
