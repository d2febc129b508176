// The Teknor board's 1-Wire serial-number chip on bit 3 of port 0x193: read once at start-up,
// checked with the 1-Wire CRC-8 and published as hw.re.serialid.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr uint16_t DALLAS_PORT = 0x193;
constexpr uint8_t DALLAS_LINE = 0x08;
constexpr int SERIALID_LEN = 30;
extern char re_serialid_str[SERIALID_LEN];

// The 1-Wire CRC-8 of len bytes (0 over an identity whose last byte is its CRC).
uint8_t dallas_crc(const uint8_t* p, int len);
// One complete read: the text into buf (SERIALID_LEN bytes); the CRC of the 8 bytes read.
uint8_t dallas_get_serialid(char* buf);
void init_re_serialid();

}  // namespace rk
