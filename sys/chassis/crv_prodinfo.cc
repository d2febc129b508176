// The router model and this engine's slot, worked out after device configuration from the
// chassis' product id, cross-checked against the control board that attached.
#include "chassis/crv_board.h"
#include "chassis/crv_mastership.h"
#include "chassis/crv_re.h"
#include "chassis/smb_ctlr.h"
#include "kern/kernel.h"
#include "kern/support/eventhandler.h"
#include "kern/systm.h"

namespace rk {

uint32_t crv_product_type = CRV_PRODUCT_CUMIN;
char product_model[CRV_TEXT_LEN];
int crv_re_slotid;
uint8_t tnp_chassis_id;
int crv_ore_present;
crv_board_hooks crv_boards = {
    .shutdown_lovage = shutdown_lovage, .shutdown_sorrel = shutdown_sorrel, .shutdown_chervil = shutdown_chervil};
void (*crv_shutdown_hook)(void* arg, int howto);
void* crv_shutdown_tag;

void shutdown_zorn(void*, int) { (void)smb_zorn_set_default(); }

namespace {

constexpr int SMB_PRODID_DEV = 0x57, PRODID_BLOCK_LEN = 116, PRODID_OFFSET = 4;
constexpr int SMB_IOX_CHASSIS = 0x27, SMB_ZORN_SLOT = 0x21, SMB_ZORN_ONLINE = 0x20;
constexpr uint8_t IOX_MALLOW = 0x20, IOX_TANSY = 0xa0, IOX_MODEL_MASK = 0xe0;

uint8_t prodid_block[PRODID_BLOCK_LEN];

void set_product(const char* name, uint32_t type) {
    strlcpy(product_model, name, sizeof product_model);
    crv_product_type = type;
}

int slot_of(int (*fn)()) { return fn != nullptr ? fn() : -1; }

// The id of the board that attached; the SCS wins over the CB, the CB over the MCS.
int board_id() {
    if (crv_boards.scs_attached) return CRV_PID_SCS;
    if (crv_boards.cb_attached) return CRV_PID_CB;
    if (crv_boards.mcs_attached) return CRV_PID_MCS;
    return 0;
}

bool id_fits_board(int id) {
    if (crv_boards.mcs_attached && id != CRV_PID_MCS) return false;
    if (crv_boards.cb_attached && id != CRV_PID_CB && id != CRV_PID_CB_OTHER && id != CRV_PID_YARROW) return false;
    if (crv_boards.scs_attached && id != CRV_PID_SCS) return false;
    return true;
}

void register_shutdown(void (*fn)(void*, int)) {
    crv_shutdown_hook = fn;
    if (fn != nullptr) crv_shutdown_tag = eventhandler_register(nullptr, "shutdown_pre_sync", fn, nullptr, SHUTDOWN_PRI_FIRST);
}

// No product id and no control board: a small chassis told apart by its expander.
void set_boardless_product() {
    uint8_t b;
    if (crv_re_type == CRV_BOARD_TEKNOR && smb_ctlr_read(SMB_IOX_CHASSIS, 0, SMB_MODE_BYTE, 1, &b) == 0) {
        if ((b & IOX_MODEL_MASK) == IOX_MALLOW) {
            set_product("mallow", CRV_PRODUCT_MALLOW);
            crv_re_slotid = 0;
            chsmb_init();
            return;
        }
        if ((b & IOX_MODEL_MASK) == IOX_TANSY) {
            set_product("tansy", CRV_PRODUCT_TANSY);
            chsmb_init();
            return;
        }
    }
    set_product("vask", CRV_PRODUCT_VASK);
    crv_re_slotid = 0;
}

void fpga_slot(int (*fn)(), const char* fpga_panic) {
    crv_re_slotid = slot_of(fn);
    if (crv_re_slotid < 0) {
        printf("ERROR: routing engine slot identification failed\n");
        panic("%s", fpga_panic);
    }
}

void dispatch(int id) {
    switch (id) {
    case CRV_PID_VASK:
        set_product("vask", CRV_PRODUCT_VASK);
        crv_re_slotid = 0;
        break;
    case CRV_PID_ZORN:
        set_product("zorn", CRV_PRODUCT_ZORN);
        crv_re_slotid = smb_zorn_get_re_id();
        if (crv_re_slotid < 0) printf("WARNING: routing engine slot identification failed\n");
        register_shutdown(shutdown_zorn);
        (void)smb_zorn_set_online_default();
        break;
    case CRV_PID_MCS:
        if (crv_tarragon_chassis()) set_product("vaske", CRV_PRODUCT_VASKE);
        else set_product("brell", CRV_PRODUCT_BRELL);
        fpga_slot(crv_boards.mcs_brell_get_re_id, "MCS FPGA not configured");
        register_shutdown(crv_boards.shutdown_lovage);
        break;
    case CRV_PID_LUMO: set_product("lumo", CRV_PRODUCT_LUMO); break;
    case CRV_PID_QUARN: set_product("quarn", CRV_PRODUCT_QUARN); break;
    case CRV_PID_YARROW: log(LOG_WARNING, "WARNING: Yarrow SCC using model Sorrel\n"); [[fallthrough]];
    case CRV_PID_CB:
        if (crv_fennel_chassis()) set_product("quon", CRV_PRODUCT_QUON);
        else set_product("dulm", CRV_PRODUCT_DULM);
        fpga_slot(crv_boards.cb_srl_get_re_id, "CB FPGA not configured");
        register_shutdown(crv_boards.shutdown_sorrel);
        break;
    case CRV_PID_SCS:
        if (crv_borage_chassis()) set_product("borage", CRV_PRODUCT_BORAGE);
        else set_product("chervil", CRV_PRODUCT_CHERVIL);
        fpga_slot(crv_boards.scs_get_re_id, "SCS FPGA not configured");
        register_shutdown(crv_boards.shutdown_chervil);
        break;
    default:
        printf("\nError: Unrecognized Corvane Product ID (0x%x)\n\n", id);
        set_product("unknown", CRV_PRODUCT_UNKNOWN);
        break;
    }
}

}  // namespace

int crv_get_re_slotid() { return crv_re_slotid; }

int crvhost_get_router_model() {
    if (smb_ctlr_read(SMB_PRODID_DEV, 0, SMB_MODE_QUIET, PRODID_BLOCK_LEN, prodid_block) != 0) return -1;
    return prodid_block[PRODID_OFFSET] << 8 | prodid_block[PRODID_OFFSET + 1];
}

void crv_set_prodinfo() {
    if (crv_re_type == CRV_BOARD_CUMIN) {
        set_product("cumin", CRV_PRODUCT_CUMIN);
        crv_re_slotid = 0;
        return;
    }
    int id = crvhost_get_router_model();
    if (id < 0) {
        if (board_id() == 0) {
            set_boardless_product();
            return;
        }
        printf("\nError: Corvane Product ID read failed, setting based on hardware type\n\n");
        id = board_id();
    } else if (!id_fits_board(id)) {
        printf("\nError: Invalid Corvane Product ID (0x%x), setting based on hardware type\n\n", id);
        id = board_id();
    }
    dispatch(id);
}

static void crv_set_prodinfo_init(void*) { crv_set_prodinfo(); }
SYSINIT(crv_prodinfo, STARTUP_CONFIGURE, STARTUP_ORDER_MIDDLE, crv_set_prodinfo_init, nullptr);

// ---------------------------------------------------------------- chassis tests

bool crv_tarragon_chassis() {
    int v = crv_boards.mcs_in_vaske_chassis != nullptr ? crv_boards.mcs_in_vaske_chassis() : -1;
    if (v < 0) {
        printf("ERROR: BRELL vs VASK-E chassis identification failed\n");
        panic("MCS FPGA not configured");
    }
    return v == 1;
}

// The chassis expander's byte under mask: zero_value gives 0, one_value 1, anything else -1.
static int iox_chassis(uint8_t mask, uint8_t zero_value, uint8_t one_value) {
    uint8_t b;
    if (int e = smb_ctlr_read(SMB_IOX_CHASSIS, 0xff, SMB_MODE_BYTE, 1, &b); e != 0) {
        printf("ERROR: error %d in reading the SMB I2C I/O expander\n", e);
        return -1;
    }
    b &= mask;
    if (b == zero_value) return 0;
    if (b == one_value) return 1;
    printf("WARNING: Unexpected value 0x%x in reading SMB I/O expander\n", b);
    return -1;
}

int cb_in_quon_chassis() { return iox_chassis(0x48, 0x48, 0x08); }
int scs_in_borage_chassis() { return iox_chassis(0x1c, 0x04, 0x08); }

static bool chassis_answer(int v) {
    if (v < 0) printf("ERROR: chassis identification failed\n");
    return v == 1;
}
bool crv_fennel_chassis() { return chassis_answer(cb_in_quon_chassis()); }
bool crv_borage_chassis() { return chassis_answer(scs_in_borage_chassis()); }

// ---------------------------------------------------------------- the zorn's expanders

int smb_zorn_get_re_id() {
    uint8_t b;
    if (smb_ctlr_read(SMB_ZORN_SLOT, 0, SMB_MODE_BYTE, 1, &b) != 0) {
        crv_ore_present = -1;
        return -1;
    }
    crv_ore_present = (b & 0x04) == 0 ? 1 : 0;
    return (b >> 1) & 1;
}

int smb_zorn_set_default() {
    const uint8_t b = 0xff;
    int e = smb_ctlr_write(SMB_ZORN_ONLINE, 0, SMB_MODE_BYTE, 1, &b);
    if (e != 0) printf("Cannot write to SMB, addr 0x%x cmd 0x%x\n", SMB_ZORN_ONLINE, 0xff);
    return e;
}

int smb_zorn_set_online_default() {
    uint8_t b;
    if (int e = smb_ctlr_read(SMB_ZORN_ONLINE, 0, SMB_MODE_BYTE, 1, &b); e != 0) {
        printf("Cannot read from SMB, addr 0x%x\n", SMB_ZORN_ONLINE);
        return e;
    }
    b &= static_cast<uint8_t>(~0x60);
    int e = smb_ctlr_write(SMB_ZORN_ONLINE, 0, SMB_MODE_BYTE, 1, &b);
    if (e != 0) printf("Cannot write to SMB, addr 0x%x cmd 0x%x\n", SMB_ZORN_ONLINE, b);
    return e;
}

}  // namespace rk
