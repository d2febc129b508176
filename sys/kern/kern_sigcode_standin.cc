// Stand-in: waits for the signal work's trampoline. Until handlers can be called there is
// nothing to return from: the bytes are halts, which fault in user mode.
#include "kern/sigcode.h"

namespace rk {

namespace {
constexpr uint8_t HLT = 0xf4;
}

const uint32_t sigcode_size = 80;
const char sigcode[80] = {
#define H8 char(HLT), char(HLT), char(HLT), char(HLT), char(HLT), char(HLT), char(HLT), char(HLT)
    H8, H8, H8, H8, H8, H8, H8, H8, H8, H8,
#undef H8
};

}  // namespace rk
