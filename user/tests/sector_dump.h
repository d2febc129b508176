// The guest's side of the UFS image checks (tests/kernel/ufs_image.py): each changed 512-byte
// sector as "sec N HEX", then "sectors changed COUNT", from which the host rebuilds the image.
#pragma once
#include "utest.h"

inline void print_sector(uint32_t n, const uint8_t* s) {
    static char line[16 + 2 * 512 + 2];
    memcpy(line, "sec ", 4);
    int at = 4 + utoa(n, line + 4);
    line[at++] = ' ';
    const char* hex = "0123456789abcdef";
    for (uint32_t i = 0; i < 512; i++) {
        line[at++] = hex[s[i] >> 4];
        line[at++] = hex[s[i] & 15];
    }
    line[at++] = '\n';
    line[at] = '\0';
    ut_print(line);
}

inline void print_sectors_changed(uint32_t changed) {
    char line[48] = "sectors changed ";
    utoa(changed, line + strlen(line));
    memcpy(line + strlen(line), "\n", 2);
    ut_print(line);
}
