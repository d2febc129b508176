// SMBIOS 2.x: the entry point in the BIOS area, the structure table and its strings. Every
// walk is bounded by the table's published length as well as its structure count, so a
// damaged table yields "none", never a read past it. Board identification only.
#include "i386/bios/bios.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int EP_LENGTH = 5, EP_MAJOR = 6, EP_MINOR = 7, EP_TABLE_LEN = 0x16, EP_TABLE = 0x18, EP_COUNT = 0x1c;
constexpr int EP_MIN_LENGTH = 0x1e;
constexpr int SMBIOS_TYPE_BIOS = 0, SMBIOS_TYPE_BASEBOARD = 2;
constexpr int BIOS_VERSION_OFS = 5, BASEBOARD_MAKER_OFS = 4;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | uint32_t(le16(p + 2)) << 16; }

const uint8_t* table_end() { return SMBIOStable + SMBIOStable_len; }

// The structure after st, or nullptr when st's formatted area or strings run past the table.
const uint8_t* next_struct(const uint8_t* st) {
    const uint8_t* end = table_end();
    if (end - st < 2 || st[1] < 2 || end - st < st[1]) return nullptr;
    const uint8_t* p = st + st[1];
    while (end - p >= 2) {
        if (p[0] == 0 && p[1] == 0) return p + 2;
        p++;
    }
    return nullptr;
}

}  // namespace

void smbios_forget() {
    SMBIOStable = nullptr;
    SMBIOSnb_struct = 0;
    SMBIOStable_len = 0;
}

void smbios_init_with(const uint8_t* (*map_table)(vm_paddr_t pa, uint32_t len)) {
    vm_paddr_t at = bios_sigsearch(0, "_SM_", 4, 16, 0);
    if (at == 0) {
        if (bootverbose) printf("smbios: SMBIOS not present\n");
        return;
    }
    const uint8_t* ep = bios_ptov(at);
    if (!bios_in_area(at, ep[EP_LENGTH]) || ep[EP_LENGTH] < EP_MIN_LENGTH || bios_sum(ep, ep[EP_LENGTH]) != 0) {
        printf("smbios: Bad SMBIOS data checksum\n");
        return;
    }
    if (le16(ep + EP_TABLE_LEN) == 0) return;  // nothing to walk
    const uint8_t* table = map_table(le32(ep + EP_TABLE), le16(ep + EP_TABLE_LEN));
    if (table == nullptr) return;
    SMBIOStable = table;
    SMBIOStable_len = le16(ep + EP_TABLE_LEN);
    SMBIOSnb_struct = le16(ep + EP_COUNT);
    if (bootverbose)
        printf("smbios: Found SMBIOS Ver %d.%d at %p\n", ep[EP_MAJOR], ep[EP_MINOR], static_cast<const void*>(ep));
    printf("smbios: Table at %p\n", static_cast<const void*>(SMBIOStable));
}

const uint8_t* smbios_get_struct(int type) {
    if (SMBIOStable == nullptr) return nullptr;
    const uint8_t* st = SMBIOStable;
    for (int i = 1; i <= SMBIOSnb_struct && st != nullptr; i++) {
        if (table_end() - st < 2 || table_end() - st < st[1]) return nullptr;
        if (st[0] == type) return st;
        st = next_struct(st);
    }
    return nullptr;
}

const char* smbios_get_string(int number, const uint8_t* st) {
    if (number <= 0 || st == nullptr || SMBIOStable == nullptr) return nullptr;
    const uint8_t* end = table_end();
    if (st < SMBIOStable || end - st < 2 || end - st < st[1]) return nullptr;
    const uint8_t* p = st + st[1];
    for (int i = 1; p < end && *p != 0; i++) {
        const uint8_t* s = p;
        while (p < end && *p != 0) p++;
        if (p == end) return nullptr;  // unterminated: not a string
        if (i == number) {
            if (bootverbose) printf("smbios: string %s\n", reinterpret_cast<const char*>(s));
            return reinterpret_cast<const char*>(s);
        }
        p++;
    }
    return nullptr;
}

const char* smbios_whomadeit() {
    const uint8_t* st = smbios_get_struct(SMBIOS_TYPE_BASEBOARD);
    if (st == nullptr || st[1] <= BASEBOARD_MAKER_OFS) return nullptr;
    return smbios_get_string(st[BASEBOARD_MAKER_OFS], st);
}

const char* smbios_biosversion() {
    const uint8_t* st = smbios_get_struct(SMBIOS_TYPE_BIOS);
    if (st == nullptr || st[1] <= BIOS_VERSION_OFS) return nullptr;
    return smbios_get_string(st[BIOS_VERSION_OFS], st);
}

}  // namespace rk
