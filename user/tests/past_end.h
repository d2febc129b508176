// Stores through a shared mapping past a file's end are not file data: a 5000-byte file is
// mapped two pages shared, every byte past 5000 stored and msynced (so they reach the disk's
// last fragment or cluster), then the file grows by ftruncate or by a write further on. The
// grown range must read zeros, through read and through the mapping. The file is kept for
// the host to read from the image (past_end::byte_at gives every byte).
#pragma once

#include "rk_io.h"

namespace past_end {

constexpr uint32_t PAGE = 4096, SIZE = 5000, TRUNCATED = 3 * PAGE, WRITTEN_AT = 10000;
constexpr uint8_t STORED = 0x5a, WRITTEN = 'W';

inline uint8_t data(uint32_t i) { return static_cast<uint8_t>(i % 251 + 1); }
inline uint32_t final_size(bool by_write) { return by_write ? WRITTEN_AT + 1 : TRUNCATED; }
inline uint8_t byte_at(uint32_t i, bool by_write) {
    if (i < SIZE) return data(i);
    return by_write && i == WRITTEN_AT ? WRITTEN : 0;
}

// 0 when the file reads as it should, else the number of the step that failed.
inline int run(const char* path, bool by_write) {
    enum : int { O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400 };
    enum : int { PROT_RW = 3, MAP_SHARED = 0x1, MS_SYNC = 0 };
    static uint8_t buf[TRUNCATED + PAGE];
    int fd = syscall(SYS_open, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    for (uint32_t i = 0; i < SIZE; i++) buf[i] = data(i);
    if (write(fd, buf, SIZE) != static_cast<int>(SIZE)) return 2;
    int r = syscall(SYS_mmap, 0, 2 * PAGE, PROT_RW, MAP_SHARED, fd, 0, 0, 0);
    if (r == -1) return 3;
    auto* m = reinterpret_cast<uint8_t*>(r);
    for (uint32_t i = SIZE; i < 2 * PAGE; i++) m[i] = STORED;
    if (syscall(SYS_msync, m, 2 * PAGE, MS_SYNC) != 0) return 4;
    int grown = by_write ? pwrite(fd, &WRITTEN, 1, WRITTEN_AT) - 1
                         : syscall(SYS_ftruncate, fd, 0, TRUNCATED, 0u);
    if (grown != 0) return 5;
    uint32_t size = final_size(by_write);
    if (pread(fd, buf, sizeof buf, 0) != static_cast<int>(size)) return 6;
    for (uint32_t i = 0; i < size; i++)
        if (buf[i] != byte_at(i, by_write)) return 7;
    for (uint32_t i = SIZE; i < 2 * PAGE; i++)
        if (m[i] != 0) return 8;
    if (syscall(SYS_munmap, m, 2 * PAGE) != 0) return 9;
    return close(fd) == 0 ? 0 : 10;
}

}  // namespace past_end
