// A directory entry as readdir operations produce it and getdirentries hands it out.
#pragma once

#include "kern/types.h"

namespace rk {

struct dirent {
    uint32_t d_fileno;
    uint16_t d_reclen;  // to the next entry, a multiple of 4
    uint8_t d_type;
    uint8_t d_namlen;
    char d_name[256];  // NUL-terminated
};
static_assert(sizeof(dirent) == 264);

enum : uint8_t { DT_UNKNOWN = 0, DT_FIFO = 1, DT_CHR = 2, DT_DIR = 4, DT_BLK = 6, DT_REG = 8, DT_LNK = 10,
                 DT_SOCK = 12, DT_WHT = 14 };

// The room an entry with a name of namlen bytes takes.
constexpr uint16_t dirent_reclen(size_t namlen) { return static_cast<uint16_t>((8 + namlen + 1 + 3) & ~3u); }

}  // namespace rk
