// Routing-engine board and product identification: what the kernel runs on, found once at
// start-up (crv_set_re_model, then crv_set_prodinfo after device configuration) and read
// everywhere afterwards.
#pragma once

#include "kern/types.h"

namespace rk {

// Board kinds (crv_re_type); nonzero means a chassis.
extern uint32_t crv_re_type;
enum : uint32_t { CRV_BOARD_CUMIN = 0, CRV_BOARD_CPV5000 = 1, CRV_BOARD_TEKNOR = 2, CRV_BOARD_FORCE = 3 };

// Router models (crv_product_type); 10 and 11 are never given out.
enum : uint32_t {
    CRV_PRODUCT_UNKNOWN = 0, CRV_PRODUCT_CUMIN = 1, CRV_PRODUCT_QUARN = 2, CRV_PRODUCT_LUMO = 3,
    CRV_PRODUCT_ZORN = 4, CRV_PRODUCT_VASK = 5, CRV_PRODUCT_BRELL = 6, CRV_PRODUCT_DULM = 7,
    CRV_PRODUCT_QUON = 8, CRV_PRODUCT_VASKE = 9, CRV_PRODUCT_CHERVIL = 12, CRV_PRODUCT_BORAGE = 13,
    CRV_PRODUCT_MALLOW = 14, CRV_PRODUCT_TANSY = 15,
};
extern uint32_t crv_product_type;

// Product ids read from the chassis.
enum : int {
    CRV_PID_VASK = 0x502, CRV_PID_ZORN = 0x503, CRV_PID_MCS = 0x504, CRV_PID_LUMO = 0x505,
    CRV_PID_QUARN = 0x506, CRV_PID_CB = 0x507, CRV_PID_CB_OTHER = 0x508, CRV_PID_YARROW = 0x509,
    CRV_PID_SCS = 0x50a,
};

constexpr int CRV_TEXT_LEN = 64;
extern char re_model[CRV_TEXT_LEN];
extern char re_name[CRV_TEXT_LEN];
extern char re_biosversion[CRV_TEXT_LEN];
extern char product_model[CRV_TEXT_LEN];

// This engine's slot (0 or 1; a failed slot read is stored as it comes), and the chassis
// number the internal transport and the internal Ethernet's made-up addresses share.
extern int crv_re_slotid;
extern uint8_t tnp_chassis_id;
// Multi-bit memory errors the host bridge reported since boot.
extern uint32_t crv_re_eccmbecount;
extern int crv_reboot_reason;  // Force boards: CMOS register 0x70, low 3 bits
extern int cpv5000_altroot;    // a CPV5000 booted from its alternate root
extern int crv_ore_present;    // the other engine: 1 present, 0 absent, -1 unknown
extern int do_pccard_polling;  // the PC-card slots are polled, not interrupt driven

int crv_get_re_slotid();

// The identification steps (start-up records; callable again by tests).
void crv_set_re_model();
void crv_set_prodinfo();

// The BIOS ROM scan over a window of len bytes: the board kind found (0 for none) and, for a
// Teknor board, its version text.
uint32_t crv_scan_rom(const uint8_t* rom, uint32_t len, char* version, size_t version_len);

// The routing-engine hardware name from its assembly id.
void select_re_name(int id);
void set_re_name();
// The identification EEPROM's reader (installed by its driver): 0 or an error.
extern int (*crv_eeprom_read)(int device, int offset, uint8_t* buf, int len);

// The product id from the chassis block at SMBus device 0x57, or -1 when it cannot be read.
int crvhost_get_router_model();

// The zorn's expanders on the SMBus.
int smb_zorn_get_re_id();
[[nodiscard]] int smb_zorn_set_default();
[[nodiscard]] int smb_zorn_set_online_default();

}  // namespace rk
