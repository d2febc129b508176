// The routing-engine board kind, found from the BIOS at start-up (crv_set_re_model), and the
// engine's hardware name from its assembly id.
#include "chassis/crv_re.h"

#include "chassis/crv_cmos.h"
#include "chassis/crv_machdep.h"
#include "chassis/smb_ctlr.h"
#include "kern/kernel.h"
#include "kern/start/kern_environment.h"
#include "kern/systm.h"

namespace rk {

const crv_machine_ops* crv_machine;
uint32_t crv_re_type;
char re_model[CRV_TEXT_LEN];
char re_name[CRV_TEXT_LEN];
char re_biosversion[CRV_TEXT_LEN] = "default";
uint32_t crv_re_eccmbecount;
int crv_reboot_reason;
int cpv5000_altroot;
int do_pccard_polling;

namespace {

constexpr uint32_t ROM_BASE = 0xf0000, ROM_LEN = 0x10000;
constexpr char FORCE_MAKER[] = "FORCE COMPUTERS";
constexpr size_t FORCE_MAKER_LEN = sizeof FORCE_MAKER - 1;  // compared on these 15 only
constexpr char TEKNOR_SIG[] = "rOnKeT";
constexpr char CPV5000_SIG[] = "Series-773";
constexpr char ALT_ROOT[] = "ufs:/dev/ad2s1a";
constexpr int FORCE_REBOOT_REASON_REG = 0x70;

const char* const board_models[] = {"cumin", "cpv5000", "teknor", "force"};

// A signature at off that lies wholly inside the window. The first byte is looked at before
// the call: the boot asks at every offset of 64 KB.
bool sig_at(const uint8_t* rom, uint32_t len, uint32_t off, const char* sig, uint32_t sig_len) {
    return sig_len <= len - off && rom[off] == static_cast<uint8_t>(sig[0]) && memcmp(rom + off, sig, sig_len) == 0;
}

void set_kind(uint32_t kind) {
    crv_re_type = kind;
    strlcpy(re_model, board_models[kind], sizeof re_model);
}

struct assembly_name {
    uint16_t id;
    const char* name;
};
const assembly_name crvhost_names_table[] = {{362, "Cumin"}, {363, "ENG-A"}, {314, "ENG-B"}, {335, "ENG-C"}, {0, "unknown"}};

constexpr int ASSID_DEVICE = 6, ASSID_OFFSET = 4;

}  // namespace

int (*crv_eeprom_read)(int device, int offset, uint8_t* buf, int len);

uint32_t crv_scan_rom(const uint8_t* rom, uint32_t len, char* ver, size_t ver_len) {
    for (uint32_t s = 0; s < len; s++) {
        if (sig_at(rom, len, s, TEKNOR_SIG, sizeof TEKNOR_SIG - 1)) {
            // The version bytes follow the signature; a window cut short gives no version.
            if (len - s >= 18) {
                auto b = [&](uint32_t i) { return static_cast<int>(static_cast<int8_t>(rom[s + i])); };
                int major = static_cast<int>(static_cast<uint32_t>(b(15)) << 16) | b(14);
                if (b(17) != 0) snprintf(ver, ver_len, "%d.%d%d", major, b(16), b(17));
                else snprintf(ver, ver_len, "%d.%d", major, b(16));
            }
            return CRV_BOARD_TEKNOR;
        }
        if (sig_at(rom, len, s, CPV5000_SIG, sizeof CPV5000_SIG - 1)) return CRV_BOARD_CPV5000;
    }
    return CRV_BOARD_CUMIN;
}

void crv_set_re_model() {
    const char* maker = crv_machine->smbios_maker();
    if (maker != nullptr && strncmp(maker, FORCE_MAKER, FORCE_MAKER_LEN) == 0) {
        set_kind(CRV_BOARD_FORCE);
        if (const char* v = crv_machine->smbios_biosversion(); v != nullptr)
            strlcpy(re_biosversion, v, sizeof re_biosversion);
        do_pccard_polling = 1;
        crv_reboot_reason = force_cmos_in(FORCE_REBOOT_REASON_REG) & 7;
        return;
    }
    uint32_t kind = CRV_BOARD_CUMIN;
    if (const uint8_t* rom = crv_machine->map_phys(ROM_BASE, ROM_LEN); rom != nullptr) {
        kind = crv_scan_rom(rom, ROM_LEN, re_biosversion, sizeof re_biosversion);
        crv_machine->unmap_phys(rom, ROM_LEN);
    }
    set_kind(kind);
    switch (kind) {
    case CRV_BOARD_TEKNOR: do_pccard_polling = 1; break;
    case CRV_BOARD_CPV5000:
        set_re_name();
        if (const char* root = getenv("vfs.root.mountfrom"); root != nullptr && strcmp(root, ALT_ROOT) == 0)
            cpv5000_altroot = 1;
        break;
    default:
        set_re_name();
        printf("Cumin CPU\n");
        break;
    }
}

void select_re_name(int id) {
    const assembly_name* n = crvhost_names_table;
    while (n->id != 0 && n->id != static_cast<uint16_t>(id)) n++;
    strlcpy(re_name, n->name, sizeof re_name);
}

void set_re_name() {
    int id;
    switch (crv_re_type) {
    case CRV_BOARD_CUMIN: id = 362; break;
    case CRV_BOARD_CPV5000: id = 363; break;
    case CRV_BOARD_TEKNOR: id = 314; break;
    default: {
        uint8_t b[2] = {};
        cfg_smb_interface(0);
        int e = crv_eeprom_read != nullptr ? crv_eeprom_read(ASSID_DEVICE, ASSID_OFFSET, b, 2) : ENXIO;
        cfg_smb_interface(1);
        if (e != 0) {
            printf("tekiic: cannot read ass. id %x - %x\n", b[0], b[1]);
            id = 0;
        } else {
            id = b[0] << 8 | b[1];
            if (bootverbose) printf("tekkiic: found ass. id %x\n", id);
        }
        break;
    }
    }
    select_re_name(id);
}

static void crv_set_re_model_init(void*) { crv_set_re_model(); }
SYSINIT(crv_re_model, STARTUP_CPU, STARTUP_ORDER_SECOND, crv_set_re_model_init, nullptr);

}  // namespace rk
