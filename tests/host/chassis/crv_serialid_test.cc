// The 1-Wire serial-number chip against a modelled chip on a Teknor board: the identity's
// text and CRC, a chip that never gets its CRC right, a missing chip, and other boards.
#include <gtest/gtest.h>

#include <string>

#include "board_model.h"
#include "chassis/crv_re.h"
#include "chassis/crv_serialid.h"
#include "host.h"
#include "kern/linker/linker_set.h"
#include "kern/sysctl/sysctl.h"

namespace rk {
namespace {

class SerialId : public ::testing::Test {
protected:
    static void SetUpTestSuite() { board::register_sysctls(); }
    void SetUp() override {
        board::use(&b_);
        b_.onewire = &chip_;
        const uint8_t id[7] = {0x01, 0x5e, 0x3a, 0x0c, 0x12, 0x00, 0x00};  // family 0x01 (DS2401)
        memcpy(chip_.id, id, 7);
        chip_.id[7] = dallas_crc(id, 7);
        crv_re_type = CRV_BOARD_TEKNOR;
        crv_re_slotid = 1;
        re_serialid_str[0] = 0;
        (void)host::console_take();
    }
    void TearDown() override {
        crv_machine = nullptr;
        smb_ctlr_initialized = 0;
        crv_re_type = 0;
        crv_re_slotid = 0;
    }
    static std::string leaf() {
        int meta[2] = {0, SYSCTL_META_NAME2OID}, oid[CTL_MAXNAME];
        size_t len = sizeof oid;
        const char* name = "hw.re.serialid";
        EXPECT_EQ(kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len), 0);
        char buf[64] = {};
        size_t n = sizeof buf;
        EXPECT_EQ(kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), buf, &n, nullptr, 0, &n), 0);
        return std::string(buf, n);
    }
    board::Board b_;
    board::OneWire chip_;
};

TEST_F(SerialId, Crc8) {
    // The 1-Wire CRC of a known DS2401-style identity, and zero over the identity with its CRC.
    const uint8_t known[7] = {0x02, 0x1c, 0xb8, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(dallas_crc(known, 7), 0xa2);
    uint8_t whole[8];
    memcpy(whole, known, 7);
    whole[7] = 0xa2;
    EXPECT_EQ(dallas_crc(whole, 8), 0);
    EXPECT_EQ(dallas_crc(whole, 0), 0);
}

TEST_F(SerialId, ReadsTheIdentity) {
    init_re_serialid();
    char want[32];
    snprintf(want, sizeof want, "%02x0000120c3a5e01", chip_.id[7]);
    EXPECT_STREQ(re_serialid_str, want) << "CRC first, family code last";
    EXPECT_EQ(chip_.resets, 1) << "the first read was good";
    EXPECT_TRUE(chip_.bad_writes.empty()) << "the port's other bits are kept";
    std::string got = leaf();
    EXPECT_EQ(got.size(), static_cast<size_t>(SERIALID_LEN));
    EXPECT_STREQ(got.c_str(), want);
}

TEST_F(SerialId, WrongCrcTenTimes) {
    chip_.id[7] ^= 0x40;
    init_re_serialid();
    EXPECT_EQ(chip_.resets, 10);
    EXPECT_STREQ(re_serialid_str, "CRC Failed");
    std::string out = host::console_take();
    EXPECT_NE(out.find("Routing Engine Slot 1 FAILED CRC on Serial ID = "), std::string::npos) << out;
    EXPECT_EQ(out.find("FAILED CRC", out.find("FAILED CRC") + 1), std::string::npos) << "one line";
}

TEST_F(SerialId, MissingChip) {
    chip_.present = false;
    char buf[SERIALID_LEN];
    EXPECT_NE(dallas_get_serialid(buf), 0);
    EXPECT_STREQ(buf, "ffffffffffffffff");
}

TEST_F(SerialId, OtherBoardsTouchNothing) {
    for (uint32_t kind : {CRV_BOARD_CUMIN, CRV_BOARD_CPV5000, CRV_BOARD_FORCE}) {
        crv_re_type = kind;
        init_re_serialid();
        EXPECT_EQ(chip_.resets, 0);
        EXPECT_EQ(leaf(), "") << kind;
    }
}

}  // namespace
}  // namespace rk
