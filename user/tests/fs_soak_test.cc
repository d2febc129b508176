// A soak of soft updates on ATA disk ad0 (tests/kernel/fs_soak.py makes the image): churners as
// root and as uid 1000 make, write, cut, rename (over names and across directories) and remove
// in one shared tree, so that each one's names go from under the others' renames and removals,
// while a TCP connection over 127.0.0.1 carries data both ways. fs_soak.dirmoves=1 renames
// directories too, fs_soak.fill=1 adds a filler that takes the disk to full and gives half
// back. They run for fs_soak.seconds, then the file system unmounts; the host checks the image
// with ufscheck --strict.
#include "proc_calls.h"
#include "rk_inet.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "rk_ufs.h"
#include "utest.h"

namespace {

enum : int { O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400 };
enum : int { AF_INET = 2, SOCK_STREAM = 1, ENOSPC = 28 };
constexpr int CHURNERS = 4;  // even ones as root, odd ones as uid 1000
constexpr uint16_t PORT = 7001;
constexpr uint32_t CHUNK = 4096;

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }

int64_t deadline_us;
bool dir_moves;  // fs_soak.dirmoves: renames of directories too
bool running() { return now_us() < deadline_us; }

uint32_t next(uint32_t* s) {
    *s ^= *s << 13;
    *s ^= *s >> 17;
    *s ^= *s << 5;
    return *s;
}

void cat(char* s, const char* t) { memcpy(s + strlen(s), t, strlen(t) + 1); }
void cat_num(char* s, uint32_t v) { utoa(v, s + strlen(s)); }

// A name in the shared tree: /mnt/s/dA/{n|x}B or /mnt/s/dA/xB/{n|x}C.
void pick(uint32_t* rng, char* path, bool dir) {
    path[0] = '\0';
    cat(path, "/mnt/s/d");
    cat_num(path, next(rng) % 3);
    if (next(rng) % 2 == 0) {
        cat(path, "/x");
        cat_num(path, next(rng) % 4);
    }
    cat(path, dir ? "/x" : "/n");
    cat_num(path, next(rng) % 6);
}

uint8_t data[64 * 1024];

int put(const char* path, uint32_t size, bool sync) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return errno;
    int error = 0;
    for (uint32_t off = 0; off < size && error == 0; off += sizeof data) {
        uint32_t n = size - off < sizeof data ? size - off : sizeof data;
        if (write(fd, data, n) != static_cast<int>(n)) error = errno;
    }
    if (error == 0 && sync && syscall(SYS_fsync, fd) != 0) error = errno;
    close(fd);
    return error;
}

int churner(void* arg) {
    int k = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    if (k % 2 == 1 && syscall(SYS_setuid, 1000) != 0) return 100;
    uint32_t rng = 0x9e3779b9u * static_cast<uint32_t>(k + 1);
    char a[64], b[64];
    while (running()) {
        switch (next(&rng) % 9) {
        case 0:
        case 1: pick(&rng, a, false); (void)put(a, next(&rng) % 40000, next(&rng) % 8 == 0); break;
        case 2: pick(&rng, a, false); (void)syscall(SYS_unlink, a); break;
        case 3: pick(&rng, a, true); (void)syscall(SYS_mkdir, a, 0777); break;
        case 4: pick(&rng, a, true); (void)syscall(SYS_rmdir, a); break;
        case 5:
        case 6: {
            bool dir = dir_moves && next(&rng) % 2 == 0;
            pick(&rng, a, dir);
            pick(&rng, b, dir);
            (void)syscall(SYS_rename, a, b);
            break;
        }
        case 7: {
            pick(&rng, a, false);
            int fd = open(a, O_RDWR);
            if (fd >= 0) {
                (void)syscall(SYS_ftruncate, fd, 0, next(&rng) % 20000, 0u);
                close(fd);
            }
            break;
        }
        default: pick(&rng, a, true); (void)fsync_path(a); break;
        }
    }
    return 0;
}

// Files of 512 KB until the disk is full, then every other one removed, again and again.
int filler(void*) {
    (void)syscall(SYS_mkdir, "/mnt/fill", 0755);
    uint32_t made = 0;
    while (running()) {
        char path[32] = "/mnt/fill/f";
        cat_num(path, made % 200);
        int error = put(path, 512 * 1024, false);
        made++;
        if (error != ENOSPC && made % 200 != 0) continue;
        for (uint32_t i = 0; i < 200; i += 2) {
            char gone[32] = "/mnt/fill/f";
            cat_num(gone, i);
            (void)syscall(SYS_unlink, gone);
        }
    }
    return 0;
}

uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

extern "C" int setsockopt(int s, int level, int name, const void* val, int size);
enum : int { SOL_SOCKET = 0xffff, SO_LINGER = 0x80 };
struct linger {
    int onoff, seconds;
};

// The TCP pair: uid 1000 sends chunks and reads each back from root's echo.
int echo_server(void*) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = {16, AF_INET, be16(PORT), be32(0x7f000001), {}};
    if (s < 0 || bind(s, &at, sizeof at) != 0 || listen(s, 1) != 0) return 1;
    int c = accept(s, nullptr, nullptr);
    if (c < 0) return 2;
    static uint8_t b[CHUNK];
    for (int n; (n = read(c, b, sizeof b)) > 0;)
        if (write(c, b, static_cast<size_t>(n)) != n) return 3;
    close(c);
    close(s);
    return 0;
}

int echo_client(void*) {
    if (syscall(SYS_setuid, 1000) != 0) return 100;
    int s = -1;
    sockaddr_in to = {16, AF_INET, be16(PORT), be32(0x7f000001), {}};
    for (int tries = 0; tries < 50; tries++) {
        s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, &to, sizeof to) == 0) break;
        close(s);
        s = -1;
        sleep_ms(100);
    }
    if (s < 0) return 1;
    static uint8_t out[CHUNK], in[CHUNK];
    for (uint32_t round = 0; running(); round++) {
        for (uint32_t i = 0; i < CHUNK; i++) out[i] = static_cast<uint8_t>(round + i);
        if (write(s, out, CHUNK) != static_cast<int>(CHUNK)) return 2;
        for (uint32_t got = 0; got < CHUNK;) {
            int n = read(s, in + got, CHUNK - got);
            if (n <= 0) return 3;
            got += static_cast<uint32_t>(n);
        }
        for (uint32_t i = 0; i < CHUNK; i++)
            if (in[i] != out[i]) return 4;
    }
    linger off = {1, 0};  // reset, not TIME_WAIT: the run leaves no connection behind
    (void)setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close(s);
    return 0;
}

}  // namespace

extern "C" int main() {
    uint32_t seconds = static_cast<uint32_t>(env_number("fs_soak.seconds", 60));
    dir_moves = env_number("fs_soak.dirmoves", 0) != 0;
    (void)syscall(SYS_umask, 0);
    ut_check(syscall(SYS_mkdir, "/mnt", 0755) == 0 && mount_ufs("/mnt", "/dev/rad0") == 0,
             "the soft-updates file system on ad0 mounts");
    ut_check(syscall(SYS_mkdir, "/mnt/s", 0777) == 0, "mkdir /mnt/s");
    for (uint32_t i = 0; i < 3; i++) {
        char d[16] = "/mnt/s/d";
        cat_num(d, i);
        ut_check(syscall(SYS_mkdir, d, 0777) == 0, "a shared directory for the churners");
    }
    deadline_us = now_us() + int64_t{seconds} * 1000000;
    int server = spawn(echo_server, nullptr);
    int client = spawn(echo_client, nullptr);
    int fill = env_number("fs_soak.fill", 0) != 0 ? spawn(filler, nullptr) : spawn([](void*) { return 0; }, nullptr);
    int pids[CHURNERS];
    for (int k = 0; k < CHURNERS; k++) pids[k] = spawn(churner, reinterpret_cast<void*>(static_cast<intptr_t>(k)));
    // Each party is named as it ends: a hang shows who did not.
    bool all = true;
    for (int pid : pids) {
        all = reap(pid) == 0 && all;
        ut_print("fs_soak: a churner ended\n");
    }
    ut_check(all, "the churners as root and uid 1000 ran to the end");
    ut_check(reap(fill) == 0, "the filler ran to the end");
    ut_check(reap(client) == 0, "uid 1000's TCP client got every chunk back");
    ut_check(reap(server) == 0, "root's TCP echo ended with its peer");
    ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "ad0 unmounts");
    ut_done();
}
