// The keyboard registry and the driver list. The arrays of records and switches grow in steps
// of four; the first slot is static so that the console's keyboard registers before memory
// allocation works.
#include "dev/kbd/kbdreg.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/grow_pair.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

MALLOC_DEFINE(M_KBD, "kbd");

SET_DECLARE(kbddriver_set);

namespace {

kbd_dev* kbd_ini;
keyboard_switch* kbdsw_ini;
kbd_dev** keyboard = &kbd_ini;
keyboard_switch** kbdsw = &kbdsw_ini;
int keyboards = 1;

kbddriver* keyboard_drivers;  // added at run time; searched first

[[nodiscard]] int kbd_realloc_array() {
    SplGuard s(spltty);
    if (int error = grow_pointer_pair(keyboard, kbdsw, keyboards, M_KBD, M_NOWAIT); error != 0) return error;
    if (bootverbose) printf("kbd: new array size %d\n", keyboards);
    return 0;
}

kbddriver* find_driver(const char* name) {
    for (kbddriver* d = keyboard_drivers; d != nullptr; d = d->next)
        if (strcmp(d->name, name) == 0) return d;
    for (void** e = SET_BEGIN(kbddriver_set); e < SET_LIMIT(kbddriver_set); e++) {
        auto* d = static_cast<kbddriver*>(*e);
        if (strcmp(d->name, name) == 0) return d;
    }
    return nullptr;
}

}  // namespace

keyboard_switch* kbd_switch(int index) {
    if (index < 0 || index >= keyboards) return nullptr;
    return kbdsw[index];
}

// A driver already on the list is refused too: the one at the tail has no next pointer, and
// pushing it again would link it to itself.
int kbd_add_driver(kbddriver* driver) {
    if (driver->next != nullptr) return EINVAL;
    for (kbddriver* d = keyboard_drivers; d != nullptr; d = d->next)
        if (d == driver) return EINVAL;
    driver->next = keyboard_drivers;
    keyboard_drivers = driver;
    return 0;
}

void kbd_delete_driver(kbddriver* driver) {
    for (kbddriver** pp = &keyboard_drivers; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == driver) {
            *pp = driver->next;
            driver->next = nullptr;
            return;
        }
    }
}

void kbd_init_struct(kbd_dev* kbd, const char* name, int type, int unit, int config, int port, int port_size) {
    kbd->kb_flags = KB_NO_DEVICE;
    kbd->kb_name = name;
    kbd->kb_type = type;
    kbd->kb_unit = unit;
    kbd->kb_config = config & ~0x10000;
    kbd->kb_led = 0;
    kbd->kb_io_base = port;
    kbd->kb_io_size = port_size;
    kbd->kb_data = nullptr;
    kbd->kb_keymap = nullptr;
    kbd->kb_accentmap = nullptr;
    kbd->kb_fkeytab = nullptr;
    kbd->kb_fkeytab_size = 0;
    kbd->kb_delay1 = 500;
    kbd->kb_delay2 = 100;
    kbd->kb_count = 0;
}

void kbd_set_maps(kbd_dev* kbd, keymap_t* keymap, accentmap_t* accmap, fkeytab_t* fkeymap, int fkeymap_size) {
    kbd->kb_keymap = keymap;
    kbd->kb_accentmap = accmap;
    kbd->kb_fkeytab = fkeymap;
    kbd->kb_fkeytab_size = fkeymap_size;
}

// A record without a driver is left as it was: flagged registered it would pass for one.
int kbd_register(kbd_dev* kbd) {
    kbddriver* d = find_driver(kbd->kb_name);
    if (d == nullptr) return -1;
    int index;
    for (index = 0; index < keyboards; index++)
        if (keyboard[index] == nullptr) break;
    if (index >= keyboards) {
        if (kbd_realloc_array() != 0) return -1;
    }
    kbd->kb_index = index;
    kbd->kb_flags = (kbd->kb_flags | KB_REGISTERED) & ~KB_BUSY;
    kbd->kb_active = 0;
    kbd->kb_token = nullptr;
    kbd->kb_callback = nullptr;
    kbd->kb_callback_arg = nullptr;
    keyboard[index] = kbd;
    kbdsw[index] = d->kbdsw;
    return index;
}

int kbd_unregister(kbd_dev* kbd) {
    if (kbd->kb_index < 0 || kbd->kb_index >= keyboards) return ENOENT;
    if (keyboard[kbd->kb_index] != kbd) return ENOENT;
    SplGuard s(spltty);
    if (KBD_IS_BUSY(kbd)) {
        int error = kbd->kb_callback(kbd, KBDIO_UNLOADING, kbd->kb_callback_arg);
        if (error != 0) return error;
        if (KBD_IS_BUSY(kbd)) return EBUSY;
    }
    kbd->kb_flags &= ~KB_REGISTERED;
    keyboard[kbd->kb_index] = nullptr;
    kbdsw[kbd->kb_index] = nullptr;
    return 0;
}

keyboard_switch* kbd_get_switch(const char* driver) {
    kbddriver* d = find_driver(driver);
    return d == nullptr ? nullptr : d->kbdsw;
}

int kbd_find_keyboard(const char* driver, int unit) {
    for (int i = 0; i < keyboards; i++) {
        kbd_dev* k = keyboard[i];
        if (k == nullptr || !KBD_IS_VALID(k)) continue;
        if (strcmp("*", driver) != 0 && strcmp(k->kb_name, driver) != 0) continue;
        if (unit != -1 && k->kb_unit != unit) continue;
        return i;
    }
    return -1;
}

int kbd_allocate(const char* driver, int unit, void* token, kbd_callback_func func, void* arg) {
    if (func == nullptr) return -1;
    SplGuard s(spltty);
    int index = kbd_find_keyboard(driver, unit);
    if (index < 0) return -1;
    kbd_dev* k = keyboard[index];
    if (KBD_IS_BUSY(k)) return -1;
    k->kb_token = token;
    k->kb_flags |= KB_BUSY;
    k->kb_callback = func;
    k->kb_callback_arg = arg;
    kbdsw[index]->clear_state(k);
    return index;
}

int kbd_release(kbd_dev* kbd, void* token) {
    SplGuard s(spltty);
    if (!KBD_IS_VALID(kbd) || !KBD_IS_BUSY(kbd)) return EINVAL;
    if (kbd->kb_token != token) return EPERM;
    kbd->kb_token = nullptr;
    kbd->kb_flags &= ~KB_BUSY;
    kbd->kb_callback = nullptr;
    kbd->kb_callback_arg = nullptr;
    kbdsw[kbd->kb_index]->clear_state(kbd);
    return 0;
}

int kbd_change_callback(kbd_dev* kbd, void* token, kbd_callback_func func, void* arg) {
    SplGuard s(spltty);
    if (!KBD_IS_VALID(kbd) || !KBD_IS_BUSY(kbd) || func == nullptr) return EINVAL;
    if (kbd->kb_token != token) return EPERM;
    kbd->kb_callback = func;
    kbd->kb_callback_arg = arg;
    return 0;
}

kbd_dev* kbd_get_keyboard(int index) {
    if (index < 0 || index >= keyboards) return nullptr;
    kbd_dev* k = keyboard[index];
    if (k == nullptr || !KBD_IS_VALID(k)) return nullptr;
    return k;
}

int kbd_configure(int flags) {
    for (kbddriver* d = keyboard_drivers; d != nullptr; d = d->next)
        if (d->configure != nullptr) (void)d->configure(flags);
    for (void** e = SET_BEGIN(kbddriver_set); e < SET_LIMIT(kbddriver_set); e++) {
        auto* d = static_cast<kbddriver*>(*e);
        if (d->configure != nullptr) (void)d->configure(flags);
    }
    return 0;
}

}  // namespace rk
