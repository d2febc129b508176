// Directory swaps between two parents, for the sequence tester: in each round two uid 1000
// processes, started together, move x into y's subdirectory and y into x's. One after the
// other the second move fails (ENOENT: its target's path went with the first; EINVAL: its
// target now lies below its source); at once they must not both move, which would leave x
// and y inside each other and out of the name space. Whichever moved, both directories must
// still be found from the root. A third uid 1000 process fsyncs their parent all the while,
// so that the movers sleep for its lock in the middle of their moves. On a disk without soft
// updates (the ATA round's ad1) a move's own writes sleep too.
#pragma once

namespace swaps {

enum : int { EINVAL = 22 };
// root/<c><round><rest>: the round's x or y and what lies below them.
inline void name(char* out, const char* root, char c, uint32_t round, const char* rest) {
    copy(out, root, 64);
    char head[3] = {'/', c, 0};
    append(out, head, 64);
    utoa(round, out + strlen(out));
    append(out, rest, 64);
}

// One mover as uid 1000: makes its directory and the one below it, says so on ready, waits
// for go, then renames; 0 moved, 1 refused with EINVAL, 2 ENOENT, above that anything else.
inline int mover(int ready_fd, int go_fd, const char* dir, const char* below, const char* to) {
    if (syscall(SYS_setuid, USER) != 0) return 99;
    if (syscall(SYS_mkdir, dir, 0755) != 0 || syscall(SYS_mkdir, below, 0755) != 0) return 98;
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1 || read(go_fd, &c, 1) != 1) return 97;
    if (syscall(SYS_rename, dir, to) == 0) return 0;
    return errno == EINVAL ? 1 : errno == ENOENT ? 2 : 3;
}

// Fsyncs root until killed.
inline int parent_fsyncer(const char* root) {
    if (syscall(SYS_setuid, USER) != 0) return 99;
    for (;;) {
        int fd = open(root, O_RDONLY);
        if (fd < 0 || fsync(fd) != 0) return 96;
        close(fd);
    }
}

inline bool found(const char* path) {
    k_stat st{};
    return syscall(SYS_stat, path, &st) == 0;
}

// Runs the rounds in the new directory root; true when every round ended with one move made and the other refused, and
// both directories found where the move that was made put them.
inline bool run(const char* root, uint32_t rounds) {
    if (rounds == 0) return true;
    if (syscall(SYS_mkdir, root, 0755) != 0 || syscall(SYS_chown, root, USER, USER) != 0) return false;
    uint32_t x_moved = 0, y_moved = 0, refused = 0;
    int64_t began = now_us();
    int fsyncer = uproc::spawn([root] { return parent_fsyncer(root); });
    auto stop_fsyncer = [&] {
        (void)uproc::kill(fsyncer, 9);
        int st = uproc::reap(fsyncer);
        return !uproc::exited(st);  // killed, not ended by a failed fsync
    };
    for (uint32_t r = 0; r < rounds; r++) {
        char x[64], xw[64], y[64], yz[64], x_to[64], y_to[64];
        name(x, root, 'x', r, "");
        name(xw, root, 'x', r, "/w");
        name(y, root, 'y', r, "");
        name(yz, root, 'y', r, "/z");
        name(x_to, root, 'y', r, "/z/x");
        name(y_to, root, 'x', r, "/w/y");
        int ready[2], go[2];
        if (make_pipe(ready) != 0 || make_pipe(go) != 0) {
            (void)stop_fsyncer();
            return false;
        }
        int a = uproc::spawn([&] { return mover(ready[1], go[0], x, xw, x_to); });
        int b = uproc::spawn([&] { return mover(ready[1], go[0], y, yz, y_to); });
        close(ready[1]);
        close(go[0]);
        char got[2];
        uint32_t n = 0;
        for (int k; n < 2 && (k = read(ready[0], got, 2 - n)) > 0;) n += static_cast<uint32_t>(k);
        (void)write(go[1], "gg", 2);  // both wake at once
        close(ready[0]);
        close(go[1]);
        int sa = uproc::reap(a), sb = uproc::reap(b);
        int ra = uproc::exited(sa) ? uproc::exit_value(sa) : 100, rb = uproc::exited(sb) ? uproc::exit_value(sb) : 100;
        if (!((ra == 0 && (rb == 1 || rb == 2)) || ((ra == 1 || ra == 2) && rb == 0))) {
            say("fsseq: swaps: round", r);
            say("fsseq: swaps: x's mover ended with", static_cast<uint32_t>(ra));
            say("fsseq: swaps: y's mover ended with", static_cast<uint32_t>(rb));
            (void)stop_fsyncer();
            return false;
        }
        refused += ra == 1 || rb == 1;
        char deep[64];
        if (ra == 0) {
            x_moved++;
            copy(deep, x_to, 64);
            append(deep, "/w", 64);
        } else {
            y_moved++;
            copy(deep, y_to, 64);
            append(deep, "/z", 64);
        }
        if (!found(ra == 0 ? x_to : y_to) || !found(deep)) {
            say("fsseq: swaps: the moved directory is not found, round", r);
            (void)stop_fsyncer();
            return false;
        }
    }
    say("fsseq: swaps: rounds x moved", x_moved);
    say("fsseq: swaps: rounds y moved", y_moved);
    say("fsseq: swaps: rounds whose loser was refused as below its source", refused);
    say("fsseq: swaps: took ms", static_cast<uint32_t>(now_us() - began) / 1000);
    if (!stop_fsyncer()) {
        say("fsseq: swaps: the parent's fsync failed");
        return false;
    }
    return true;
}

}  // namespace swaps
