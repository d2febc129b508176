// Board and product identification against modelled boards: every board kind and product
// type, unknown ids, failed reads and a plain PC, each checked for the texts, numbers, slot
// and sysctl leaves the rest of the system reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_model.h"
#include "chassis/crv_board.h"
#include "chassis/crv_re.h"
#include "host.h"
#include "kern/kernel.h"
#include "kern/linker/linker_set.h"
#include "kern/support/eventhandler.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {
namespace {

int slot0() { return 0; }
int slot1() { return 1; }
int vaske_yes() { return 1; }
int vaske_no() { return 0; }
void hook_lovage(void*, int) {}
void hook_sorrel(void*, int) {}
void hook_chervil(void*, int) {}

constexpr int PRODID_DEV = 0x57, IOX = 0x27;

struct Case {
    const char* what;
    // board
    const char* maker;     // SMBIOS baseboard maker, or null
    const char* rom_sig;   // ROM signature text at offset 0x1230, or null
    int prodid;            // -1: device 0x57 does not answer
    int boards;            // 1 MCS, 2 CB, 4 SCS
    int iox;               // -1: the chassis expander does not answer
    int zorn_slot_byte;    // -1: device 0x21 does not answer
    // expected
    uint32_t kind;
    const char* model;
    uint32_t type;
    const char* product;
    int slot;
    const char* name;
    void (*hook)(void*, int);
};

class Ident : public ::testing::Test {
protected:
    static void SetUpTestSuite() { board::register_sysctls(); }
    void SetUp() override {
        board::use(&b_);
        crv_re_type = 0;
        crv_product_type = CRV_PRODUCT_CUMIN;
        re_model[0] = re_name[0] = product_model[0] = 0;
        strlcpy(re_biosversion, "default", sizeof re_biosversion);
        crv_re_slotid = 0;
        crv_ore_present = 0;
        crv_reboot_reason = cpv5000_altroot = do_pccard_polling = 0;
        crv_boards = {};
        crv_shutdown_hook = nullptr;
        crv_shutdown_tag = nullptr;
        (void)host::console_take();
    }
    void TearDown() override {
        if (crv_shutdown_tag != nullptr)
            eventhandler_deregister(eventhandler_find_list("shutdown_pre_sync"),
                                    static_cast<eventhandler_tag>(crv_shutdown_tag));
        crv_machine = nullptr;
        smb_ctlr_initialized = 0;
        crv_boards = {};
        crv_re_type = 0;
    }
    void build(const Case& c) {
        if (c.maker != nullptr) b_.maker = c.maker;
        if (c.rom_sig != nullptr) b_.rom_text(0x1230, c.rom_sig, strlen(c.rom_sig));
        if (c.prodid >= 0) {
            b_.smb[PRODID_DEV].bytes[4] = static_cast<uint8_t>(c.prodid >> 8);
            b_.smb[PRODID_DEV].bytes[5] = static_cast<uint8_t>(c.prodid);
        }
        if (c.iox >= 0) b_.smb[IOX].byte = static_cast<uint8_t>(c.iox);
        if (c.zorn_slot_byte >= 0) b_.smb[0x21].byte = static_cast<uint8_t>(c.zorn_slot_byte);
        b_.smb[0x20].byte = 0xff;
        crv_boards.mcs_attached = c.boards & 1;
        crv_boards.cb_attached = c.boards & 2;
        crv_boards.scs_attached = c.boards & 4;
        crv_boards.mcs_brell_get_re_id = slot1;
        crv_boards.cb_srl_get_re_id = slot0;
        crv_boards.scs_get_re_id = slot1;
        crv_boards.shutdown_lovage = hook_lovage;
        crv_boards.shutdown_sorrel = hook_sorrel;
        crv_boards.shutdown_chervil = hook_chervil;
    }
    static std::vector<int> oid_of(const char* text) {
        int out[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
        size_t len = sizeof out;
        EXPECT_EQ(kernel_sysctl(nullptr, meta, 2, out, &len, text, strlen(text), &len), 0) << text;
        return std::vector<int>(out, out + len / sizeof(int));
    }
    static std::string leaf_text(const char* name) {
        std::vector<int> oid = oid_of(name);
        char buf[128] = {};
        size_t len = sizeof buf;
        EXPECT_EQ(kernel_sysctl(nullptr, oid.data(), static_cast<u_int>(oid.size()), buf, &len, nullptr, 0, &len), 0);
        return buf;
    }
    static int leaf_int(const char* name, const int* write = nullptr, int* error = nullptr) {
        std::vector<int> oid = oid_of(name);
        int v = -12345;
        size_t len = sizeof v;
        int e = kernel_sysctl(nullptr, oid.data(), static_cast<u_int>(oid.size()), &v, &len, write,
                              write != nullptr ? sizeof *write : 0, &len);
        if (error != nullptr) *error = e;
        else EXPECT_EQ(e, 0) << name;
        return v;
    }
    board::Board b_;
};

TEST_F(Ident, EveryBoardAndProduct) {
    const Case cases[] = {
        {"plain PC", nullptr, nullptr, -1, 0, -1, -1, 0, "cumin", 1, "cumin", 0, "Cumin", nullptr},
        {"plain PC with SPD-like bytes at 0x57", nullptr, nullptr, 0x507, 0, -1, -1, 0, "cumin", 1, "cumin", 0, "Cumin", nullptr},
        {"force maker goes on past 15 characters", "FORCE COMPUTERS Inc.", nullptr, 0x502, 0, -1, -1, 3, "force", 5, "vask", 0, "", nullptr},
        {"a maker that only starts like force", "FORCE COMPUTER", nullptr, -1, 0, -1, -1, 0, "cumin", 1, "cumin", 0, "Cumin", nullptr},
        {"cpv5000 quarn", nullptr, "Series-773", 0x506, 0, -1, -1, 1, "cpv5000", 2, "quarn", 0, "ENG-A", nullptr},
        {"cpv5000 lumo", nullptr, "Series-773", 0x505, 0, -1, -1, 1, "cpv5000", 3, "lumo", 0, "ENG-A", nullptr},
        {"teknor zorn", nullptr, "rOnKeT", 0x503, 0, -1, 0x02, 2, "teknor", 4, "zorn", 1, "", shutdown_zorn},
        {"zorn slot byte unreadable", nullptr, "rOnKeT", 0x503, 0, -1, -1, 2, "teknor", 4, "zorn", -1, "", shutdown_zorn},
        {"teknor no id, mallow expander", nullptr, "rOnKeT", -1, 0, 0x3f, -1, 2, "teknor", 14, "mallow", 0, "", nullptr},
        {"teknor no id, tansy expander", nullptr, "rOnKeT", -1, 0, 0xa1, -1, 2, "teknor", 15, "tansy", 0, "", nullptr},
        {"teknor no id, other expander", nullptr, "rOnKeT", -1, 0, 0x00, -1, 2, "teknor", 5, "vask", 0, "", nullptr},
        {"teknor no id, no expander", nullptr, "rOnKeT", -1, 0, -1, -1, 2, "teknor", 5, "vask", 0, "", nullptr},
        {"MCS vaske", nullptr, "rOnKeT", 0x504, 1, -1, -1, 2, "teknor", 9, "vaske", 1, "", hook_lovage},
        {"MCS brell", nullptr, "rOnKeT", 0x504, 1, -1, -1, 2, "teknor", 6, "brell", 1, "", hook_lovage},
        {"CB quon", nullptr, "rOnKeT", 0x507, 2, 0x08, -1, 2, "teknor", 8, "quon", 0, "", hook_sorrel},
        {"CB dulm", nullptr, "rOnKeT", 0x507, 2, 0x48, -1, 2, "teknor", 7, "dulm", 0, "", hook_sorrel},
        {"CB yarrow as sorrel", nullptr, "rOnKeT", 0x509, 2, 0xff, -1, 2, "teknor", 7, "dulm", 0, "", hook_sorrel},
        {"CB, chassis expander silent: dulm", nullptr, "rOnKeT", 0x507, 2, -1, -1, 2, "teknor", 7, "dulm", 0, "", hook_sorrel},
        {"CB with 0x508 passes and is unrecognized", nullptr, "rOnKeT", 0x508, 2, 0x08, -1, 2, "teknor", 0, "unknown", 0, "", nullptr},
        {"CB with an MCS id falls back to the CB", nullptr, "rOnKeT", 0x504, 2, 0x08, -1, 2, "teknor", 8, "quon", 0, "", hook_sorrel},
        {"SCS chervil", nullptr, "rOnKeT", 0x50a, 4, 0x04, -1, 2, "teknor", 12, "chervil", 1, "", hook_chervil},
        {"SCS borage", nullptr, "rOnKeT", 0x50a, 4, 0x08, -1, 2, "teknor", 13, "borage", 1, "", hook_chervil},
        {"no id, SCS and CB: SCS wins", nullptr, "rOnKeT", -1, 6, 0x08, -1, 2, "teknor", 13, "borage", 1, "", hook_chervil},
        {"no id, CB and MCS: CB wins", nullptr, "rOnKeT", -1, 3, 0x48, -1, 2, "teknor", 7, "dulm", 0, "", hook_sorrel},
        {"unknown id, no board", nullptr, "rOnKeT", 0x600, 0, -1, -1, 2, "teknor", 0, "unknown", 0, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        b_ = board::Board();
        SetUp();
        build(c);
        if (std::string(c.what) == "MCS vaske") crv_boards.mcs_in_vaske_chassis = vaske_yes;
        if (std::string(c.what) == "MCS brell") crv_boards.mcs_in_vaske_chassis = vaske_no;
        crv_set_re_model();
        EXPECT_EQ(b_.maps, 0) << "the ROM window is given back";
        crv_set_prodinfo();
        EXPECT_EQ(crv_re_type, c.kind);
        EXPECT_STREQ(re_model, c.model);
        EXPECT_EQ(crv_product_type, c.type);
        EXPECT_STREQ(product_model, c.product);
        EXPECT_EQ(crv_re_slotid, c.slot);
        if (c.name[0] != 0) EXPECT_STREQ(re_name, c.name);
        EXPECT_EQ(crv_shutdown_hook, c.hook);
        EXPECT_EQ(leaf_int("hw.re.type"), static_cast<int>(c.kind));
        EXPECT_EQ(leaf_text("hw.re.model"), c.model);
        EXPECT_EQ(leaf_text("hw.product.model"), c.product);
        EXPECT_EQ(leaf_int("hw.re.slotid"), c.slot);
        EXPECT_EQ(leaf_int("hw.re.series"), 1);
        EXPECT_EQ(leaf_int("hw.product.series"), 1);
        std::string out = host::console_take();
        if (c.kind == 0) EXPECT_EQ(out, "Cumin CPU\n") << "a plain PC says nothing else";
    }
}

TEST_F(Ident, MessagesOfFallbacks) {
    struct Msg {
        Case c;
        const char* says;
    } cases[] = {
        {{"read fails, CB", nullptr, "rOnKeT", -1, 2, 0x08, -1}, "\nError: Corvane Product ID read failed, setting based on hardware type\n\n"},
        {{"mismatch", nullptr, "rOnKeT", 0x50a, 1, -1, -1}, "\nError: Invalid Corvane Product ID (0x50a), setting based on hardware type\n\n"},
        {{"unrecognized", nullptr, "rOnKeT", 0x777, 0, -1, -1}, "\nError: Unrecognized Corvane Product ID (0x777)\n\n"},
        {{"zorn slot", nullptr, "rOnKeT", 0x503, 0, -1, -1}, "WARNING: routing engine slot identification failed\n"},
        {{"chassis expander odd", nullptr, "rOnKeT", 0x507, 2, 0x40, -1}, "WARNING: Unexpected value 0x40 in reading SMB I/O expander\nERROR: chassis identification failed\n"},
    };
    for (const Msg& m : cases) {
        SCOPED_TRACE(m.c.what);
        TearDown();
        b_ = board::Board();
        SetUp();
        build(m.c);
        crv_boards.mcs_in_vaske_chassis = vaske_no;
        crv_set_re_model();
        (void)host::console_take();
        crv_set_prodinfo();
        EXPECT_NE(host::console_take().find(m.says), std::string::npos);
        if (std::string(m.c.what) == "zorn slot")
            EXPECT_EQ(crv_ore_present, -1) << "the zorn whose slot byte is unreadable does not know the other engine";
    }
}

TEST_F(Ident, UnmappedFpgaStopsStartUp) {
    struct P {
        Case c;
        const char* panic;
    } cases[] = {
        {{"MCS", nullptr, "rOnKeT", 0x504, 1, -1, -1}, "MCS FPGA not configured"},
        {{"CB", nullptr, "rOnKeT", 0x507, 2, 0x08, -1}, "CB FPGA not configured"},
        {{"SCS", nullptr, "rOnKeT", 0x50a, 4, 0x04, -1}, "SCS FPGA not configured"},
    };
    for (const P& p : cases) {
        SCOPED_TRACE(p.c.what);
        TearDown();
        b_ = board::Board();
        SetUp();
        build(p.c);
        crv_boards.mcs_in_vaske_chassis = vaske_no;
        crv_boards.mcs_brell_get_re_id = crv_boards.cb_srl_get_re_id = crv_boards.scs_get_re_id = nullptr;
        crv_set_re_model();
        EXPECT_PANIC(crv_set_prodinfo(), p.panic);
    }
    // No MCS mapped to answer the chassis question either.
    TearDown();
    b_ = board::Board();
    SetUp();
    build({"MCS", nullptr, "rOnKeT", 0x504, 1, -1, -1});
    crv_set_re_model();
    EXPECT_PANIC(crv_set_prodinfo(), "MCS FPGA not configured");
    EXPECT_NE(host::console_take().find("ERROR: BRELL vs VASK-E chassis identification failed\n"), std::string::npos);
}

// The scan: Teknor before CPV5000 at one offset, the first hit wins, versions in both forms,
// and nothing is read past the window's end.
TEST_F(Ident, RomScan) {
    struct Scan {
        const char* what;
        std::vector<std::pair<uint32_t, std::string>> texts;
        uint32_t kind;
        const char* version;
    } cases[] = {
        {"none", {}, 0, "default"},
        {"cpv first", {{0x100, "Series-773"}, {0x200, "rOnKeT"}}, 1, "default"},
        {"teknor first", {{0x100, "rOnKeT"}, {0x200, "Series-773"}}, 2, "0.0"},
        {"teknor three numbers", {{0x10, std::string("rOnKeT\0\0\0\0\0\0\0\0\x02\x00\x03\x04", 18)}}, 2, "2.34"},
        {"teknor two numbers", {{0x10, std::string("rOnKeT\0\0\0\0\0\0\0\0\x05\x01\x07\x00", 18)}}, 2, "65541.7"},
        {"signed version bytes", {{0x10, std::string("rOnKeT\0\0\0\0\0\0\0\0\xff\x00\x01\x00", 18)}}, 2, "-1.1"},
        {"teknor at the very end, no room for a version", {{0xfffa, "rOnKeT"}}, 2, "default"},
        {"cpv cut by the window's end", {{0xfff8, "Series-773"}}, 0, "default"},
    };
    for (const Scan& s : cases) {
        SCOPED_TRACE(s.what);
        // Exactly the window, on the heap: a read past it is an AddressSanitizer report.
        std::vector<uint8_t> rom(0x10000, 0);
        for (auto& [off, text] : s.texts)
            for (size_t i = 0; i < text.size() && off + i < rom.size(); i++) rom[off + i] = static_cast<uint8_t>(text[i]);
        char version[64] = "default";
        EXPECT_EQ(crv_scan_rom(rom.data(), static_cast<uint32_t>(rom.size()), version, sizeof version), s.kind);
        EXPECT_STREQ(version, s.version);
    }
}

TEST_F(Ident, ForceBoardTakesBiosVersionAndRebootReason) {
    b_.maker = "FORCE COMPUTERS";
    b_.biosversion = "F-2.1";
    b_.cmos[0x70] = 0xfd;
    crv_set_re_model();
    EXPECT_EQ(crv_re_type, 3u);
    EXPECT_STREQ(re_biosversion, "F-2.1");
    EXPECT_EQ(crv_reboot_reason, 5);
    EXPECT_EQ(do_pccard_polling, 1);
    EXPECT_EQ(leaf_int("hw.re.reboot_reason"), 5);
    EXPECT_EQ(leaf_text("hw.re.biosversion"), "F-2.1");
}

TEST_F(Ident, AssemblyNames) {
    struct N {
        int id;
        const char* name;
    } names[] = {{362, "Cumin"}, {363, "ENG-A"}, {314, "ENG-B"}, {335, "ENG-C"}, {0, "unknown"}, {999, "unknown"},
                 {0x10000 + 362, "Cumin"}};
    for (const N& n : names) {
        select_re_name(n.id);
        EXPECT_STREQ(re_name, n.name) << n.id;
    }
    // A Force board reads its id from the EEPROM; without a reader it is unknown.
    crv_re_type = CRV_BOARD_FORCE;
    set_re_name();
    EXPECT_STREQ(re_name, "unknown");
    EXPECT_NE(host::console_take().find("tekiic: cannot read ass. id 0 - 0\n"), std::string::npos);
    crv_eeprom_read = [](int dev, int off, uint8_t* buf, int len) {
        EXPECT_EQ(dev, 6);
        EXPECT_EQ(off, 4);
        EXPECT_EQ(len, 2);
        buf[0] = 0x01;
        buf[1] = 0x4f;  // 335
        return 0;
    };
    set_re_name();
    crv_eeprom_read = nullptr;
    EXPECT_STREQ(re_name, "ENG-C");
}

TEST_F(Ident, WritableLeavesAndReadOnlyOnes) {
    int v = 3, e;
    EXPECT_EQ(leaf_int("hw.re.failover", &v), 0);
    EXPECT_EQ(leaf_int("hw.re.failover"), 3);
    v = 0;
    (void)leaf_int("hw.re.failover", &v);
    v = 1;
    (void)leaf_int("hw.ore.present", &v);
    EXPECT_EQ(crv_ore_present, 1);
    (void)leaf_int("hw.re.type", &v, &e);
    EXPECT_EQ(e, EPERM);
    (void)leaf_int("hw.re.slotid", &v, &e);
    EXPECT_EQ(e, EPERM);
    // A text longer than the leaf's room is refused.
    std::vector<int> oid = oid_of("hw.ore.fxp0_hw_addr");
    std::string longer(40, 'a');
    size_t len = 0;
    EXPECT_EQ(kernel_sysctl(nullptr, oid.data(), static_cast<u_int>(oid.size()), nullptr, nullptr, longer.c_str(),
                            longer.size(), &len),
              EINVAL);
}

}  // namespace
}  // namespace rk
