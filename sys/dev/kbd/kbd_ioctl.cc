// The ioctls every keyboard driver shares: type, repeat, information, the key map, accent map
// and function-key strings. Indexes from the caller are checked against the tables' sizes.
#include "dev/kbd/kbdreg.h"

#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

namespace {

const char* type_name(int type) {
    switch (type) {
    case KB_OTHER: return "generic";
    case KB_84: return "AT 84";
    case KB_101: return "AT 101/102";
    default: return "unknown";
    }
}

void keyboard_info(const kbd_dev* kbd, keyboard_info_t* info) {
    info->kb_index = kbd->kb_index;
    bzero(info->kb_name, sizeof(info->kb_name));
    for (size_t i = 0; i + 1 < sizeof(info->kb_name) && kbd->kb_name[i] != '\0'; i++) info->kb_name[i] = kbd->kb_name[i];
    info->kb_unit = kbd->kb_unit;
    info->kb_type = kbd->kb_type;
    info->kb_config = kbd->kb_config;
    info->kb_flags = kbd->kb_flags;
}

bool is_map_ioctl(u_long cmd) {
    return cmd == GIO_KEYMAP || cmd == PIO_KEYMAP || cmd == GIO_DEADKEYMAP || cmd == PIO_DEADKEYMAP ||
           cmd == GIO_KEYMAPENT || cmd == PIO_KEYMAPENT;
}

int map_ioctl(kbd_dev* kbd, u_long cmd, caddr_t arg) {
    if (!is_map_ioctl(cmd)) return ENOIOCTL;
    if (kbd->kb_keymap == nullptr || kbd->kb_accentmap == nullptr) return ENODEV;
    switch (cmd) {
    case GIO_KEYMAP: bcopy(kbd->kb_keymap, arg, sizeof(keymap_t)); return 0;
    case PIO_KEYMAP:
        // The old accents mean nothing under a new map's dead keys.
        bzero(kbd->kb_accentmap, sizeof(accentmap_t));
        bcopy(arg, kbd->kb_keymap, sizeof(keymap_t));
        return 0;
    case GIO_DEADKEYMAP: bcopy(kbd->kb_accentmap, arg, sizeof(accentmap_t)); return 0;
    case PIO_DEADKEYMAP: bcopy(arg, kbd->kb_accentmap, sizeof(accentmap_t)); return 0;
    case GIO_KEYMAPENT:
    case PIO_KEYMAPENT: {
        auto* k = reinterpret_cast<keyarg_t*>(arg);
        if (k->keynum >= NUM_KEYS) return EINVAL;
        if (cmd == GIO_KEYMAPENT) bcopy(&kbd->kb_keymap->key[k->keynum], &k->key, sizeof(keyent_t));
        else bcopy(&k->key, &kbd->kb_keymap->key[k->keynum], sizeof(keyent_t));
        return 0;
    }
    default: return ENOIOCTL;
    }
}

int fkey_ioctl(kbd_dev* kbd, u_long cmd, caddr_t arg) {
    auto* f = reinterpret_cast<fkeyarg_t*>(arg);
    if (kbd->kb_fkeytab == nullptr || f->keynum >= kbd->kb_fkeytab_size) return EINVAL;
    fkeytab_t* ent = &kbd->kb_fkeytab[f->keynum];
    if (cmd == GETFKEY) {
        size_t len = ent->len < MAXFK ? ent->len : MAXFK;
        bcopy(ent->str, f->keydef, len);
        f->flen = static_cast<char>(len);
    } else {
        size_t len = static_cast<uint8_t>(f->flen);
        if (len > MAXFK) len = MAXFK;
        bcopy(f->keydef, ent->str, len);
        ent->len = static_cast<uint8_t>(len);
    }
    return 0;
}

}  // namespace

int genkbd_commonioctl(kbd_dev* kbd, u_long cmd, caddr_t arg) {
    SplGuard s(spltty);
    switch (cmd) {
    case KDGKBTYPE: *reinterpret_cast<int*>(arg) = kbd->kb_type; return 0;
    case KDGETREPEAT:
        reinterpret_cast<int*>(arg)[0] = kbd->kb_delay1;
        reinterpret_cast<int*>(arg)[1] = kbd->kb_delay2;
        return 0;
    case KDGKBINFO: keyboard_info(kbd, reinterpret_cast<keyboard_info_t*>(arg)); return 0;
    case GETFKEY:
    case SETFKEY: return fkey_ioctl(kbd, cmd, arg);
    default: return map_ioctl(kbd, cmd, arg);
    }
}

const uint8_t* genkbd_get_fkeystr(kbd_dev* kbd, int fkey, size_t* len) {
    fkey -= F_FN;
    if (kbd->kb_fkeytab == nullptr || fkey < 0 || fkey >= kbd->kb_fkeytab_size) return nullptr;
    const fkeytab_t* ent = &kbd->kb_fkeytab[fkey];
    *len = ent->len < MAXFK ? ent->len : MAXFK;
    return ent->str;
}

void genkbd_diag(kbd_dev* kbd, int level) {
    if (level <= 0) return;
    printf("kbd%d: %s%d, %s (%d), config:0x%x, flags:0x%x", kbd->kb_index, kbd->kb_name, kbd->kb_unit,
           type_name(kbd->kb_type), kbd->kb_type, kbd->kb_config, kbd->kb_flags);
    if (kbd->kb_io_base > 0)
        printf(", port:0x%x-0x%x", kbd->kb_io_base, kbd->kb_io_base + kbd->kb_io_size - 1);
    printf("\n");
}

}  // namespace rk
