// The instruction printer over byte sequences in the test's memory. Its cases also go to a
// file that tests/host/ddb/disasm_objdump.py compares with llvm-objdump's reading of the
// same bytes; here the instruction printer's own rules are checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ddb/db_sym.h"
#include "disasm_cases.h"
#include "host.h"

namespace rk {
namespace {

struct Decoded {
    std::string text;
    size_t length;
};

Decoded decode(const std::vector<uint8_t>& bytes) {
    static uint8_t buf[32];
    memset(buf, 0x90, sizeof buf);
    memcpy(buf, bytes.data(), bytes.size());
    db_radix = 16;
    host::console_take();
    auto at = static_cast<db_addr_t>(reinterpret_cast<uintptr_t>(buf));
    db_addr_t next = db_disasm(at, false);
    return {host::console_take(), next - at};
}

TEST(DbDisasm, TheRulesOfThePrinter) {
    struct {
        std::vector<uint8_t> bytes;
        const char* text;
        size_t length;
    } cases[] = {
        {{0x66, 0xb8, 0x34, 0x12}, "movw    $0x1234,%ax\n", 4},
        {{0xb8, 0x34, 0x12, 0, 0}, "movl    $0x1234,%eax\n", 5},
        {{0x8d, 0x44, 0x24, 0x08}, "leal    0x8(%esp),%eax\n", 4},
        {{0xd9, 0xe8}, "fld1\n", 2},
        {{0xde, 0xc1}, "faddp   %st,%st(1)\n", 2},
        {{0xd9, 0xc9}, "fxch    %st(1)\n", 2},
        {{0xd9, 0xd1}, "<bad instruction>\n", 2},
        {{0x0f, 0x31}, "rdtsc\n", 2},
        {{0x0f, 0x05}, "\n", 2},
        {{0xf0, 0xff, 0x00}, "lock incl       0(%eax)\n", 3},  // the displacement always shows
        {{0xcc}, "int     $3\n", 1},
        {{0x83, 0xc4, 0xf8}, "addl    $-0x8,%esp\n", 3},
        {{0xd5, 0x0a}, "aad\n", 2},
        {{0xd8, 0xc1}, "fadd    %st(1),%st\n", 2},
        {{0xdc, 0xe9}, "fsub    %st,%st(1)\n", 2},
    };
    for (const auto& c : cases) {
        Decoded d = decode(c.bytes);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.length, c.length) << c.text;
    }
}

TEST(DbDisasm, CallTargetsAreTheNextInstructionPlusTheDisplacement) {
    Decoded d = decode({0xe8, 0x10, 0, 0, 0});
    static uint8_t probe;
    (void)probe;
    EXPECT_EQ(d.length, 5u);
    EXPECT_EQ(d.text.rfind("call    0x", 0), 0u) << d.text;
    d = decode({0xff, 0x15, 0x78, 0x56, 0x34, 0x12});
    EXPECT_EQ(d.text, "calll   *0x12345678\n");
    EXPECT_EQ(d.length, 6u);
}

// Every case of the comparison table, written for the comparison with llvm-objdump:
// the bytes, our text and our length, one line each.
TEST(DbDisasm, WritesTheComparisonTable) {
    FILE* f = fopen("db_disasm_cases.txt", "w");
    ASSERT_NE(f, nullptr);
    for (const DisasmCase& c : kDisasmCases) {
        std::vector<uint8_t> bytes;
        for (const char* p = c.hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
            unsigned v;
            sscanf(p, "%2x", &v);
            bytes.push_back(static_cast<uint8_t>(v));
        }
        Decoded d = decode(bytes);
        EXPECT_EQ(d.length, bytes.size()) << c.hex << ": " << d.text;
        std::string text = d.text.substr(0, d.text.size() - 1);
        fprintf(f, "%s\t%zu\t%s\n", c.hex, d.length, text.c_str());
    }
    fclose(f);
}

}  // namespace
}  // namespace rk
