// The boot-device list the Teknor and Force BIOS keep in CMOS: shown and changed through
// machdep leaves, consulted by the disk driver, and read back at the end of configuration to
// name the device the system booted from. Other boards have no list: every disk counts as in it.
#include "chassis/crv_cmos.h"

#include "chassis/crv_machdep.h"
#include "chassis/crv_re.h"
#include "kern/kernel.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

const crvhost_bootdev crvhost_std_bootdevs[] = {
    {"pcmcia-flash", 8, 3}, {"compact-flash", 4, 2}, {"disk", 2, 1}, {"lan", 1, 0}, {nullptr, 0, -1}};
const crvhost_bootdev crvhost_vask_bootdevs[] = {
    {"floppy", 8, 3}, {"compact-flash", 4, 2}, {"disk", 2, 1}, {"lan", 1, 0}, {nullptr, 0, -1}};
const crvhost_bootdev* crvhost_bootdevs = crvhost_std_bootdevs;

int crv_re_bdevstatus;
char currbootdev[64];
int bootflag;

namespace {

constexpr int TEXT_LEN = 64, TABLE_LEN = 4;
constexpr int TEKB_MASK_REG = 0x64, TEKB_NEXT_REG = 0x5d, FORCE_BOOT_REG = 0x6f;
constexpr uint8_t TEKB_MASK_BITS = 0x78, FORCE_MASK_BITS = 0x0f, NEXT_BITS = 0x60;
constexpr int NEXT_SHIFT = 5, TEKB_MASK_SHIFT = 3;
constexpr int MASK_CF = 4, MASK_DISK = 2, ALL_DEVICES = 0xf;
constexpr int CPV_INDEX = 0x5d, CPV_DATA = 0x5f, CPV_BOOT_REG = 0x0d, CPV_BOOT_OK = 4;
constexpr uint16_t CPV_TEMP_INDEX = 0x55, CPV_TEMP_DATA = 0x56;
constexpr uint8_t CPV_TEMP_REG = 0x27;
constexpr int CPV_CLEAR_ALTROOT = 2;

char bootdevstr[TEXT_LEN];
char nextbootdev[TEXT_LEN];
char mask_text[128];
int temperature;

bool has_list() { return crv_re_type == CRV_BOARD_TEKNOR || crv_re_type == CRV_BOARD_FORCE; }

int read_mask() {
    if (crv_re_type == CRV_BOARD_TEKNOR) return (tekb_cmos_in(TEKB_MASK_REG) & TEKB_MASK_BITS) >> TEKB_MASK_SHIFT;
    return force_cmos_in(FORCE_BOOT_REG) & FORCE_MASK_BITS;
}

void write_mask(int mask) {
    if (crv_re_type == CRV_BOARD_TEKNOR)
        tekb_cmos_out(TEKB_MASK_REG, TEKB_MASK_BITS, static_cast<uint8_t>(mask << TEKB_MASK_SHIFT));
    else
        force_cmos_out(FORCE_MASK_BITS, static_cast<uint8_t>(mask));
}

int read_next() {
    uint8_t r = crv_re_type == CRV_BOARD_TEKNOR ? tekb_cmos_in(TEKB_NEXT_REG) : force_cmos_in(FORCE_BOOT_REG);
    return (r & NEXT_BITS) >> NEXT_SHIFT;
}

void write_next(int devnum) {
    auto v = static_cast<uint8_t>(devnum << NEXT_SHIFT);
    if (crv_re_type == CRV_BOARD_TEKNOR) tekb_cmos_out(TEKB_NEXT_REG, NEXT_BITS, v);
    else force_cmos_out(NEXT_BITS, v);
}

// Serves the text as it stands and takes a written one into out (trailing blanks dropped);
// true when one was written. The text itself does not change here.
[[nodiscard]] int serve_text(const char* text, char* out, sysctl_req* req, bool* written) {
    *written = false;
    if (int e = SYSCTL_OUT(req, text, strlen(text) + 1); e != 0 || req->newptr == nullptr) return e;
    size_t len = req->newlen - req->newidx;
    if (len >= TEXT_LEN) return EINVAL;
    memset(out, 0, TEXT_LEN);
    if (int e = SYSCTL_IN(req, out, len); e != 0) return e;
    for (int i = TEXT_LEN - 2; i >= 1 && (out[i] == ' ' || out[i] == 0); i--) out[i] = 0;
    *written = true;
    return 0;
}

int sctl_machdep_bootdevs(SYSCTL_HANDLER_ARGS) {
    if (!has_list()) return 0;
    char text[TEXT_LEN];
    bool written;
    if (int e = serve_text(bootdevstr, text, req, &written); e != 0) return e;
    int mask;
    if (written) {
        // A mistyped list is refused whole: the BIOS would otherwise boot from devices nobody named.
        mask = crvhost_bootstr_to_mask(text);
        if (mask < 0) return EINVAL;
        if (mask == 0) mask = ALL_DEVICES;
        write_mask(mask);
    } else {
        mask = read_mask();
    }
    strlcpy(bootdevstr, crvhost_bootmask_to_str(mask), sizeof bootdevstr);
    return 0;
}

int sctl_machdep_nextbootdev(SYSCTL_HANDLER_ARGS) {
    if (!has_list()) return 0;
    char text[TEXT_LEN];
    bool written;
    if (int e = serve_text(nextbootdev, text, req, &written); e != 0) return e;
    if (written) {
        const crvhost_bootdev* ent = crvhost_bootname_to_ent(text, -1);
        if (ent == nullptr) return EINVAL;
        write_next(ent->devnum);
        strlcpy(nextbootdev, ent->name, sizeof nextbootdev);
    } else {
        strlcpy(nextbootdev, crvhost_bootnum_to_str(read_next()), sizeof nextbootdev);
    }
    return 0;
}

void cpv5000_boot_ok() {
    crv_outb(CPV_INDEX, CPV_BOOT_REG);
    crv_outb(CPV_DATA, CPV_BOOT_OK);
}

int sctl_machdep_bootsuccess(SYSCTL_HANDLER_ARGS) {
    int value = bootflag;
    if (int e = sysctl_handle_int(oidp, &value, 0, req); e != 0 || req->newptr == nullptr) return e;
    switch (crv_re_type) {
    case CRV_BOARD_TEKNOR:
        bootflag = 1;
        tekb_cmos_out(TEKB_NEXT_REG, NEXT_BITS, NEXT_BITS);
        break;
    case CRV_BOARD_FORCE:
        bootflag = 1;
        force_cmos_out(NEXT_BITS, NEXT_BITS);
        break;
    case CRV_BOARD_CPV5000:
        if (value == CPV_CLEAR_ALTROOT) cpv5000_altroot = 0;
        if (cpv5000_altroot) {
            bootflag = 0;
        } else {
            bootflag = 1;
            cpv5000_boot_ok();
        }
        break;
    default: bootflag = value; break;
    }
    return 0;
}

int sctl_machdep_cpv5000temp(SYSCTL_HANDLER_ARGS) {
    if (crv_re_type != CRV_BOARD_CPV5000) return 0;
    int value = temperature;
    if (int e = SYSCTL_OUT(req, &value, sizeof value); e != 0) return e;
    crv_outb(CPV_TEMP_INDEX, CPV_TEMP_REG);
    temperature = crv_inb(CPV_TEMP_DATA);
    return 0;
}

int unit_mask(int unit) { return unit == 0 ? MASK_CF : MASK_DISK; }

}  // namespace

const char* crvhost_bootnum_to_str(int n) {
    for (const crvhost_bootdev* e = crvhost_bootdevs; e->name != nullptr; e++)
        if (e->devnum == n) return e->name;
    return "unknown";
}

const char* crvhost_bootmask_to_str(int mask) {
    mask_text[0] = 0;
    for (const crvhost_bootdev* e = crvhost_bootdevs; e->name != nullptr; e++) {
        if (!(mask & e->mask)) continue;
        size_t at = strlen(mask_text);
        snprintf(mask_text + at, sizeof mask_text - at, "%s%s", at != 0 ? "," : "", e->name);
    }
    return mask_text;
}

const crvhost_bootdev* crvhost_bootname_to_ent(const char* name, int len) {
    size_t n = len < 0 ? strlen(name) : static_cast<size_t>(len);
    for (const crvhost_bootdev* e = crvhost_bootdevs; e->name != nullptr; e++)
        if (strlen(e->name) == n && memcmp(e->name, name, n) == 0) return e;
    return nullptr;
}

int crvhost_bootstr_to_mask(const char* text) {
    int mask = 0;
    if (*text == 0) return 0;
    for (const char* p = text;;) {
        const char* comma = strchr(p, ',');
        int len = comma != nullptr ? static_cast<int>(comma - p) : static_cast<int>(strlen(p));
        const crvhost_bootdev* e = crvhost_bootname_to_ent(p, len);
        if (e == nullptr) return -1;
        mask |= e->mask;
        if (comma == nullptr) return mask;
        p = comma + 1;
    }
}

int crvhost_is_in_bootmask(int unit) {
    if (!has_list() || (unit != 0 && unit != 1)) return 1;
    int in = read_mask() & unit_mask(unit);
    if (!in) crv_re_bdevstatus |= unit == 0 ? BDEV_AD0_MISSING : BDEV_AD1_MISSING;
    return in;
}

void crvhost_remove_from_bootmask(int unit) {
    if (!has_list() || (unit != 0 && unit != 1)) return;
    int done = unit == 0 ? BDEV_AD0_REMOVED : BDEV_AD1_REMOVED;
    if (crv_re_bdevstatus & done) return;
    crv_re_bdevstatus |= done;
    int mask = read_mask() & ~unit_mask(unit);
    write_mask(mask);
    printf("ad%d removed from the Boot List\n", unit);
    if ((mask & (MASK_CF | MASK_DISK)) == 0) printf("there are no boot devices for the next boot\n");
}

void crvhost_determine_currbootdev() {
    if (!has_list()) {
        strlcpy(currbootdev, "unknown", sizeof currbootdev);
        return;
    }
    int mask = read_mask(), n = read_next();
    if (crvhost_get_router_model() == CRV_PID_VASK) crvhost_bootdevs = crvhost_vask_bootdevs;
    int i = 0;
    while (crvhost_bootdevs[i].name != nullptr && crvhost_bootdevs[i].devnum != n) i++;
    // The next-device field has moved past the device booted: the nearest listed one before it.
    int j = i;
    for (int k = 1; k <= TABLE_LEN; k++) {
        int c = (i - k + 2 * TABLE_LEN) % TABLE_LEN;
        if (c == i) break;
        if (crvhost_bootdevs[c].mask & mask) {
            j = c;
            break;
        }
    }
    if (crvhost_bootdevs[j].name != nullptr) strlcpy(currbootdev, crvhost_bootdevs[j].name, sizeof currbootdev);
    else snprintf(currbootdev, sizeof currbootdev, "invalid-dev-%d", n);
}

SYSCTL_PROC(_machdep, OID_AUTO, bootdevs, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sctl_machdep_bootdevs, "A");
SYSCTL_PROC(_machdep, OID_AUTO, nextbootdev, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sctl_machdep_nextbootdev, "A");
SYSCTL_PROC(_machdep, OID_AUTO, bootsuccess, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sctl_machdep_bootsuccess, "I");
SYSCTL_STRING(_machdep, OID_AUTO, currbootdev, CTLFLAG_RD, currbootdev, 0);
SYSCTL_PROC(_machdep, OID_AUTO, hosttemp, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sctl_machdep_cpv5000temp, "I");

}  // namespace rk
