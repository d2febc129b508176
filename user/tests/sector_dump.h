// The guest's side of the UFS image checks (tests/kernel/ufs_image.py): each changed 512-byte
// sector as "sec N HEX", then "sectors changed COUNT", from which the host rebuilds the image;
// and the UFS mount call the programs that change an image make.
#pragma once
#include "rk_io.h"
#include "utest.h"

struct ufs_args {
    const char* fspec;
    char export_args[108];
};
static_assert(sizeof(ufs_args) == 112);

inline int mount_ufs(const char* dir, uint32_t flags, const char* dev) {
    ufs_args a{};
    a.fspec = dev;
    return syscall(SYS_mount, "ufs", dir, flags, &a);
}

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

// Prints every sector of the raw disk node that differs from the one of the image's copy; the
// number of sectors printed.
inline uint32_t dump_changed_sectors(const char* disk_path, const char* orig_path) {
    constexpr uint32_t SECTOR = 512;
    int disk = syscall(SYS_open, disk_path, 0);
    int orig = syscall(SYS_open, orig_path, 0);
    ut_check(disk >= 0 && orig >= 0, "the disk and the image's copy open");
    static uint8_t a[SECTOR * 16], b[SECTOR * 16];
    uint32_t sec = 0, changed = 0;
    for (;;) {
        int n = read(disk, a, sizeof a);
        int m = read(orig, b, sizeof b);
        if (n <= 0 || m <= 0) break;
        for (int off = 0; off + static_cast<int>(SECTOR) <= n && off < m; off += SECTOR, sec++) {
            bool same = true;
            for (uint32_t i = 0; i < SECTOR && same; i++) same = a[off + i] == b[off + i];
            if (same) continue;
            print_sector(sec, a + off);
            changed++;
        }
    }
    print_sectors_changed(changed);
    close(disk);
    close(orig);
    return changed;
}
