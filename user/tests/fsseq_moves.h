// Directory moves as unprivileged users make them, for the sequence tester: two uid 1000
// processes make, move (across parents, onto empty directories, under themselves) and remove
// directories of one tree and fsync them, beside a writer of 512 KB files. No model: every
// call may fail for what the other did meanwhile, but only with the errors a name race
// gives, and every process must finish in time (a lock-order fault leaves them asleep).
#pragma once

#include "proc_list.h"

namespace moves {

enum : int { EEXIST = 17, ENOTDIR = 20, EINVAL = 22, ENOTEMPTY = 66, O_TRUNC = 0x400 };

constexpr const char* kRoot = "/mnt/moves";
constexpr char kNames[] = {'p', 'q'};
constexpr uint32_t kNames_n = 2;
constexpr int kDepth = 3;
constexpr uint32_t kPaths = 2 + 4 + 8;  // every path of depth 1 to kDepth over the names
constexpr uint32_t kDeadlineS = 120;
constexpr uint32_t kWriteBytes = 512 * 1024, kWrites = 6;  // few: the host reads every sector written

// Path number i (0 .. kPaths-1) under the tree: few names, so that moves meet each other.
inline void path(char* out, uint32_t i) {
    copy(out, kRoot, 64);
    uint32_t depth = 1, width = kNames_n;
    while (i >= width) {
        i -= width;
        depth++;
        width *= kNames_n;
    }
    char part[3] = "/x";
    for (uint32_t d = 0; d < depth; d++, i /= kNames_n) {
        part[1] = kNames[i % kNames_n];
        append(out, part, 64);
    }
}

// What a call may meet when the other process moved or removed a name first.
inline bool raced(int e) { return e == ENOENT || e == EEXIST || e == ENOTEMPTY || e == EINVAL || e == ENOTDIR; }

inline int churn(uint32_t seed, uint32_t steps) {
    Rng rng{seed * 2246822519u + 7};
    for (uint32_t step = 0; step < steps; step++) {
        char a[64], b[64];
        path(a, rng.below(kPaths));
        path(b, rng.below(kPaths));
        uint32_t pick = rng.below(100);
        int r;
        if (pick < 40) {
            r = syscall(SYS_mkdir, a, 0755);
        } else if (pick < 80) {
            r = syscall(SYS_rename, a, b);
        } else if (pick < 90) {
            r = syscall(SYS_rmdir, a);
        } else {
            int fd = open(a, O_RDONLY);
            if (fd < 0) {
                r = -1;
            } else {
                r = fsync(fd);
                if (r != 0) return 200;  // a directory's fsync has no excuse
                close(fd);
            }
        }
        if (r != 0 && !raced(errno)) return 201;
    }
    return 0;
}

inline int write_files(uint32_t files) {
    static uint8_t block[8192];
    for (uint32_t i = 0; i < files; i++) {
        char name[64];
        copy(name, kRoot, 64);
        append(name, i % 2 ? "/w1" : "/w0", 64);
        int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return 210;
        memset(block, static_cast<int>(i + 1), sizeof block);
        for (uint32_t at = 0; at < kWriteBytes; at += sizeof block)
            if (write(fd, block, sizeof block) != static_cast<int>(sizeof block)) return 211;
        if (i % 3 == 0 && fsync(fd) != 0) return 212;
        close(fd);
        if (syscall(SYS_unlink, name) != 0) return 213;
    }
    return 0;
}

// Runs the two churners and the writer as uid 1000; true when all three finished clean in time.
inline bool run(uint32_t seed, uint32_t steps) {
    if (syscall(SYS_mkdir, kRoot, 0755) != 0 || syscall(SYS_chown, kRoot, USER, USER) != 0) return false;
    auto as1000 = [](auto body) {
        return uproc::spawn([body] { return syscall(SYS_setuid, USER) != 0 ? 99 : body(); });
    };
    int pids[3] = {as1000([seed, steps] { return churn(seed, steps); }),
                   as1000([seed, steps] { return churn(seed + 1, steps); }),
                   as1000([] { return write_files(kWrites); })};
    int64_t began = now_us();
    bool ok = true;
    for (int left = 3; left > 0;) {
        for (int& pid : pids) {
            if (pid <= 0) continue;
            int st = 0;
            if (wait4(pid, &st, uproc::WNOHANG, nullptr) != pid) continue;
            if (!uproc::exited(st) || uproc::exit_value(st) != 0) {
                say("fsseq: moves: a process ended with", uproc::exited(st) ? static_cast<uint32_t>(uproc::exit_value(st)) : 999u);
                ok = false;
            }
            pid = 0;
            left--;
        }
        if (left == 0) break;
        if (now_us() - began > int64_t{kDeadlineS} * 1000000) {
            say("fsseq: moves: processes still asleep after seconds", kDeadlineS);
            proc_list::print("fsseq: moves:");  // where each sleeps: the syncer and the movers
            return false;
        }
        sleep_ms(50);
    }
    say("fsseq: moves: took ms", static_cast<uint32_t>(now_us() - began) / 1000);
    return ok;
}

}  // namespace moves
