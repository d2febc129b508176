// Open flags, descriptor commands and the advisory-lock record that user space passes to
// fcntl and flock.
#pragma once

#include "kern/types.h"

#ifdef RK_HOST
// The host C library defines these as macros: take the names back.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#undef FREAD
#undef FWRITE
#undef FNONBLOCK
#undef FAPPEND
#undef FASYNC
#undef FFSYNC
#undef FPOSIXSHM
#undef FMARK
#undef FDEFER
#undef FHASLOCK
#undef FCNTLFLAGS
#undef O_ACCMODE
#undef O_SHLOCK
#undef O_EXLOCK
#undef O_CREAT
#undef O_TRUNC
#undef O_EXCL
#undef O_NOFOLLOW
#undef F_DUPFD
#undef F_GETFD
#undef F_SETFD
#undef F_GETFL
#undef F_SETFL
#undef F_GETOWN
#undef F_SETOWN
#undef F_GETLK
#undef F_SETLK
#undef F_SETLKW
#undef FD_CLOEXEC
#undef F_RDLCK
#undef F_UNLCK
#undef F_WRLCK
#undef F_WAIT
#undef F_FLOCK
#undef F_POSIX
#undef LOCK_SH
#undef LOCK_EX
#undef LOCK_NB
#undef LOCK_UN
#undef SEEK_SET
#undef SEEK_CUR
#undef SEEK_END
#endif

namespace rk {

// Open-file flags (file::f_flag); the open-flag form user space sees is one less.
constexpr uint16_t FREAD = 0x1;
constexpr uint16_t FWRITE = 0x2;
constexpr uint16_t FNONBLOCK = 0x4;
constexpr uint16_t FAPPEND = 0x8;
constexpr uint16_t FASYNC = 0x40;
constexpr uint16_t FFSYNC = 0x80;
constexpr uint16_t FPOSIXSHM = 0x100;
constexpr uint16_t FMARK = 0x1000;   // local-socket collector: reachable
constexpr uint16_t FDEFER = 0x2000;  // local-socket collector: to be scanned
constexpr uint16_t FHASLOCK = 0x4000;  // holds a whole-file lock
// What F_SETFL may change.
constexpr uint16_t FCNTLFLAGS = FNONBLOCK | FAPPEND | FASYNC | FFSYNC | FPOSIXSHM;
constexpr int O_ACCMODE = 0x3;
// Open flags that only open reads; the rest are file flags less one.
constexpr int O_SHLOCK = 0x10, O_EXLOCK = 0x20, O_NOFOLLOW = 0x100, O_CREAT = 0x200, O_TRUNC = 0x400,
              O_EXCL = 0x800;
constexpr uint16_t FMASK = FREAD | FWRITE | FNONBLOCK | FAPPEND | FASYNC | FFSYNC;  // kept in the open file

constexpr int fflags(int oflags) { return oflags + 1; }
constexpr int oflags(int fflags) { return fflags - 1; }

// fcntl commands.
enum : int {
    F_DUPFD = 0,
    F_GETFD = 1,
    F_SETFD = 2,
    F_GETFL = 3,
    F_SETFL = 4,
    F_GETOWN = 5,
    F_SETOWN = 6,
    F_GETLK = 7,
    F_SETLK = 8,
    F_SETLKW = 9,
};
constexpr int FD_CLOEXEC = 1;

// Lock types.
constexpr int16_t F_RDLCK = 1;
constexpr int16_t F_UNLCK = 2;
constexpr int16_t F_WRLCK = 3;

// VOP_ADVLOCK operations and flags.
constexpr int F_GETLK_OP = 7;
constexpr int F_SETLK_OP = 8;
constexpr int F_UNLCK_OP = 2;
constexpr int F_WAIT = 0x10;
constexpr int F_FLOCK = 0x20;
constexpr int F_POSIX = 0x40;

// flock operations.
constexpr int LOCK_SH = 1;
constexpr int LOCK_EX = 2;
constexpr int LOCK_NB = 4;
constexpr int LOCK_UN = 8;

constexpr int SEEK_SET = 0;
constexpr int SEEK_CUR = 1;
constexpr int SEEK_END = 2;

// The advisory-lock record of F_GETLK/F_SETLK/F_SETLKW.
struct flock {
    int64_t l_start __attribute__((aligned(4)));
    int64_t l_len __attribute__((aligned(4)));  // 0: to the end of the file
    pid_t l_pid;
    int16_t l_type;
    int16_t l_whence;
};
static_assert(sizeof(flock) == 24);

}  // namespace rk
