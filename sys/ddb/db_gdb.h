// The remote-debugger stub's helpers: hex conversion and byte-wise guarded memory copies.
#pragma once

#include "ddb/ddb.h"

namespace rk {

constexpr int BUFMAX = 400;  // a packet's data and its NUL

int hex(int ch);  // the digit's value, -1 when not a hex digit
// Reads hex digits at *ptr into *intValue; how many there were (0: none).
int hexToInt(const char** ptr, uint32_t* intValue);
// Byte-wise, each byte guarded: null when a byte cannot be read (written).
char* mem2hex(const char* mem, char* buf, int count);
const char* hex2mem(const char* buf, char* mem, int count);
int get_char(const char* addr);
int set_char(char* addr, int val);

}  // namespace rk
