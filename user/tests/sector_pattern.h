// The sector pattern the disk tests share with their host side (tests/kernel/ata_disk.py,
// ata_multi.py, fd_floppy.py compute the same bytes): byte j of 512-byte sector s in seed, and
// the report line "WHAT DISK N..." from which the host applies a program's writes.
#pragma once
#include "rk_io.h"
#include "utest.h"

namespace sectors {

constexpr uint32_t SECTOR = 512;

inline uint8_t pattern(uint32_t s, uint32_t j, uint32_t seed) {
    return static_cast<uint8_t>(((j * 7 + s * 31 + seed * 101) ^ (s >> 3)) & 0xff);
}

inline void fill(uint8_t* p, uint32_t first, uint32_t count, uint32_t seed) {
    for (uint32_t s = 0; s < count; s++)
        for (uint32_t j = 0; j < SECTOR; j++) p[s * SECTOR + j] = pattern(first + s, j, seed);
}

inline bool matches(const uint8_t* p, uint32_t first, uint32_t count, uint32_t seed) {
    for (uint32_t s = 0; s < count; s++)
        for (uint32_t j = 0; j < SECTOR; j++)
            if (p[s * SECTOR + j] != pattern(first + s, j, seed)) return false;
    return true;
}

inline long long at(uint32_t sector) { return static_cast<long long>(sector) * SECTOR; }

// "WHAT DISK V0 V1 ..." on a line of its own.
inline void report(const char* what, const char* disk, const uint32_t* values, int n) {
    char num[16];
    ut_print(what);
    ut_print(" ");
    ut_print(disk);
    for (int i = 0; i < n; i++) {
        utoa(values[i], num);
        ut_print(" ");
        ut_print(num);
    }
    ut_print("\n");
}

}  // namespace sectors
