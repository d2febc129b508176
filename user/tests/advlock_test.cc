// Advisory locks between processes of uid 1000 on a memory file (a core file this program
// leaves in /tmp): a waiting lock wakes when the holder
// unlocks part of its range, a signal ends the wait with EINTR, a two-process cycle gives
// EDEADLK, close and exit release locks, whole-file locks wait for each other, and fcntl and
// flock with hostile arguments give errors.
#include "proc_calls.h"
#include "rk_io.h"

using uproc::exited;
using uproc::exit_value;
using uproc::on_signal;
using uproc::sleeping_in;
using uproc::spawn;

namespace {

enum : int { EBADF = 9, EDEADLK = 11, EFAULT = 14, EINVAL = 22, EAGAIN = 35, EINTR = 4 };
enum : int { O_RDONLY = 0, O_RDWR = 2, F_GETLK = 7, F_SETLK = 8, F_SETLKW = 9 };
enum : int16_t { F_RDLCK = 1, F_UNLCK = 2, F_WRLCK = 3 };
enum : int16_t { SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2 };
enum : int { LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8 };
constexpr int USER = 1000, RLIMIT_CORE = 4;
constexpr char SELF[] = "/bin/advlock_test";
constexpr char FILE_NAME[] = "advlock_test.core.0";
extern "C" char _end[];

struct k_flock {
    long long start, len;
    int pid;
    int16_t type, whence;
};
static_assert(sizeof(k_flock) == 24);

char arg0[] = "advlock_test", part_crash[] = "crash";
char* const argv_crash[] = {arg0, part_crash, nullptr};

int open_file(int flags = O_RDWR) { return syscall(SYS_open, FILE_NAME, flags, 0); }

int lock(int fd, int cmd, int16_t type, long long start, long long len, int16_t whence = SEEK_SET) {
    k_flock fl = {start, len, 0, type, whence};
    return fcntl(fd, cmd, &fl);
}
// What another process's lock on the range would run into.
k_flock probe(int fd, int16_t type, long long start, long long len) {
    k_flock fl = {start, len, 0, type, SEEK_SET};
    if (fcntl(fd, F_GETLK, &fl) != 0) fl.type = -1;
    return fl;
}
int flock(int fd, int how) { return syscall(SYS_flock, fd, how); }

void wait_asleep(int pid) {
    while (!sleeping_in(pid, "lockf")) uproc::sleep_ms(5);
}

// A crash of a fresh program of ours leaves the file, owned by uid 1000 and writable by it.
bool make_file() {
    int pid = fork();
    if (pid == 0) {
        uproc::rlimit64 any = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
        syscall(SYS_setrlimit, RLIMIT_CORE, &any);
        execve(SELF, argv_crash, nullptr);
        _exit(127);
    }
    (void)uproc::reap(pid);
    int fd = open_file();
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The holder unlocks the middle of its lock; the waiter for bytes there wakes with them, and
// its exit gives them back.
void wait_and_wake(int fd) {
    int me = uproc::getpid();
    ut_check(lock(fd, F_SETLK, F_WRLCK, 0, 100) == 0, "a write lock on bytes 0-99");
    int child = spawn([me] {
        int cfd = open_file();
        if (fails(lock(cfd, F_SETLK, F_WRLCK, 50, 10), EAGAIN) == false) return 1;
        k_flock seen = probe(cfd, F_RDLCK, 50, 1);
        if (seen.type != F_WRLCK || seen.start != 0 || seen.len != 100 || seen.pid != me) return 2;
        if (lock(cfd, F_SETLKW, F_WRLCK, 50, 10) != 0) return 3;
        seen = probe(cfd, F_WRLCK, 0, 0);
        if (seen.type != F_WRLCK || seen.start != 0 || seen.len != 40) return 4;
        return 0;  // exits holding 50-59
    });
    wait_asleep(child);
    k_flock seen = probe(fd, F_WRLCK, 0, 0);
    ut_check(seen.type == F_UNLCK, "the waiting request holds nothing yet");
    ut_check(lock(fd, F_SETLK, F_UNLCK, 40, 30) == 0, "the holder unlocks bytes 40-69");
    int s = uproc::reap(child);
    ut_check(exited(s) && exit_value(s) == 0,
             "the other process saw EAGAIN and the holder in F_GETLK, waited and woke with bytes 50-59");
    ut_check(lock(fd, F_SETLK, F_WRLCK, 0, 0) == 0, "its exit released them: the whole file locks again");
    ut_check(lock(fd, F_SETLK, F_UNLCK, 0, 0) == 0, "and unlocks");
}

volatile int usr1_hits;
void on_usr1(int) { usr1_hits = usr1_hits + 1; }

// A signal ends the wait with EINTR; the waiter's request is gone, so a later wake-up finds
// nothing of it.
void wait_interrupted(int fd) {
    ut_check(lock(fd, F_SETLK, F_WRLCK, 0, 1) == 0, "a write lock on byte 0");
    int child = spawn([] {
        on_signal(uproc::SIGUSR1, on_usr1);
        int cfd = open_file();
        if (!fails(lock(cfd, F_SETLKW, F_RDLCK, 0, 1), EINTR)) return 1;
        if (usr1_hits != 1) return 2;
        return lock(cfd, F_SETLK, F_RDLCK, 1, 1) == 0 ? 0 : 3;
    });
    wait_asleep(child);
    uproc::kill(child, uproc::SIGUSR1);
    int s = uproc::reap(child);
    ut_check(exited(s) && exit_value(s) == 0, "SIGUSR1 ends F_SETLKW with EINTR, and the process can lock again");
    ut_check(lock(fd, F_SETLK, F_UNLCK, 0, 1) == 0 && lock(fd, F_SETLK, F_WRLCK, 0, 0) == 0,
             "the holder unlocks and locks the whole file: nothing is left of the interrupted request");
    ut_check(lock(fd, F_SETLK, F_UNLCK, 0, 0) == 0, "and unlocks");
}

// The child holds 10-19 and waits for the parent's 0-9: the parent asking for 10-19 would
// wait for it forever.
void deadlock(int fd) {
    ut_check(lock(fd, F_SETLK, F_WRLCK, 0, 10) == 0, "a write lock on bytes 0-9");
    int child = spawn([] {
        int cfd = open_file();
        if (lock(cfd, F_SETLK, F_WRLCK, 10, 10) != 0) return 1;
        return lock(cfd, F_SETLKW, F_WRLCK, 0, 10) == 0 ? 0 : 2;
    });
    wait_asleep(child);
    ut_check(fails(lock(fd, F_SETLKW, F_WRLCK, 15, 1), EDEADLK), "closing a two-process cycle: EDEADLK");
    ut_check(fails(lock(fd, F_SETLK, F_WRLCK, 15, 1), EAGAIN), "without waiting: EAGAIN");
    ut_check(lock(fd, F_SETLK, F_UNLCK, 0, 10) == 0, "the parent lets go");
    int s = uproc::reap(child);
    ut_check(exited(s) && exit_value(s) == 0, "and the child gets bytes 0-9");
    ut_check(lock(fd, F_SETLKW, F_WRLCK, 0, 20) == 0 && lock(fd, F_SETLK, F_UNLCK, 0, 0) == 0,
             "its exit released both its locks");
}

// Closing any descriptor of the file drops the process's record locks on it; a whole-file
// lock belongs to the open file and goes with its last close, waking a waiter.
void release_on_close(int fd) {
    int other = open_file(O_RDONLY);
    ut_check(other >= 0 && lock(fd, F_SETLK, F_WRLCK, 0, 0) == 0, "a write lock through one descriptor");
    ut_check(close(other) == 0, "closing a second descriptor of the same file");
    int child = spawn([] {
        int cfd = open_file();
        return probe(cfd, F_WRLCK, 0, 0).type == F_UNLCK ? 0 : 1;
    });
    int s = uproc::reap(child);
    ut_check(exited(s) && exit_value(s) == 0, "released the lock taken through the first");

    int whole = open_file();
    ut_check(flock(whole, LOCK_EX) == 0, "a whole-file exclusive lock");
    child = spawn([whole] {
        close(whole);  // the inherited reference would keep the lock past the parent's close
        int cfd = open_file();
        if (!fails(flock(cfd, LOCK_SH | LOCK_NB), EAGAIN)) return 1;
        if (!fails(lock(cfd, F_SETLK, F_RDLCK, 5, 1), EAGAIN)) return 2;
        return flock(cfd, LOCK_SH) == 0 ? 0 : 3;
    });
    wait_asleep(child);
    ut_check(close(whole) == 0, "its only descriptor closes");
    s = uproc::reap(child);
    ut_check(exited(s) && exit_value(s) == 0,
             "another open file met it (flock and F_SETLK), waited, and woke at the close");
}

void hostile(int fd) {
    k_flock fl = {0, 1, 0, F_WRLCK, SEEK_SET};
    struct Case {
        long long start, len;
        int16_t type, whence;
        const char* what;
    };
    static const Case cases[] = {
        {0, 1, 7, SEEK_SET, "an unknown lock type: EINVAL"},
        {0, 1, F_WRLCK, 3, "whence 3: EINVAL"},
        {0, 1, F_WRLCK, -1, "whence -1: EINVAL"},
        {-1, 1, F_WRLCK, SEEK_SET, "a negative start: EINVAL"},
        {0, -1, F_WRLCK, SEEK_SET, "length -1 from 0: EINVAL"},
        {10, -0x7fffffffffffffffLL - 1, F_WRLCK, SEEK_SET, "the most negative length: EINVAL"},
        {0x7fffffffffffffffLL, 2, F_WRLCK, SEEK_SET, "start + length past the largest offset: EINVAL"},
        {10, 0x7fffffffffffffffLL, F_RDLCK, SEEK_SET, "the largest length from 10: EINVAL"},
        {0x7fffffffffffffffLL, 1, F_WRLCK, SEEK_END, "the largest start from the end: EINVAL"},
        {0x7fffffffffffffffLL, 1, F_WRLCK, SEEK_CUR, "the largest start from a position: EINVAL"},
        {-0x7fffffffffffffffLL, 1, F_WRLCK, SEEK_END, "before the file's start from its end: EINVAL"},
    };
    // From a position: the position is added to the start. A read moves it (no lseek yet).
    char skip[30];
    ut_check(read(fd, skip, sizeof skip) == sizeof skip, "the file position moves to 30");
    for (const Case& c : cases) {
        fl = {c.start, c.len, 0, c.type, c.whence};
        bool set = fails(fcntl(fd, F_SETLK, &fl), EINVAL);
        fl = {c.start, c.len, 0, c.type, c.whence};
        ut_check(set && fails(fcntl(fd, F_GETLK, &fl), EINVAL), c.what);
    }
    ut_check(lock(fd, F_SETLK, F_WRLCK, 5, 1, SEEK_CUR) == 0, "a lock from the position (30 + 5)");
    int child = spawn([] {
        k_flock seen = probe(open_file(), F_RDLCK, 0, 0);
        return seen.type == F_WRLCK && seen.start == 35 && seen.len == 1 ? 0 : 1;
    });
    int s = uproc::reap(child);
    ut_check(exited(s) && exit_value(s) == 0, "covers byte 35");
    (void)lock(fd, F_SETLK, F_UNLCK, 0, 0);

    fl = {0, 1, 0, F_WRLCK, SEEK_SET};
    ut_check(fails(fcntl(-1, F_SETLK, &fl), EBADF) && fails(fcntl(63, F_GETLK, &fl), EBADF),
             "fcntl on a bad descriptor: EBADF");
    ut_check(fails(fcntl(fd, F_SETLK, reinterpret_cast<void*>(0xc0000000)), EFAULT) &&
                 fails(fcntl(fd, F_GETLK, reinterpret_cast<void*>(0xc0100000)), EFAULT) &&
                 fails(fcntl(fd, F_SETLKW, reinterpret_cast<void*>(0xfffffff0)), EFAULT),
             "a kernel-address record: EFAULT");
    ut_check(fails(fcntl(fd, F_SETLK, reinterpret_cast<void*>(0x10)), EFAULT), "an unmapped record: EFAULT");
    // A record running off the end of the program's data: the page after it is unmapped.
    auto data_end = (reinterpret_cast<uint32_t>(_end) + 4095) & ~4095u;
    ut_check(fails(fcntl(fd, F_GETLK, reinterpret_cast<void*>(data_end - 12)), EFAULT) &&
                 fails(fcntl(fd, F_SETLK, reinterpret_cast<void*>(data_end - 12)), EFAULT),
             "a record straddling the end of the data: EFAULT");
    k_flock held = probe(fd, F_WRLCK, 0, 0);
    ut_check(held.type == F_UNLCK, "and none of them left a lock");

    int ro = open_file(O_RDONLY);
    ut_check(fails(lock(ro, F_SETLK, F_WRLCK, 0, 1), EBADF) && lock(ro, F_SETLK, F_RDLCK, 0, 1) == 0,
             "a write lock needs a descriptor open for writing: EBADF; a read lock does not");
    close(ro);
    ut_check(fails(flock(-1, LOCK_EX), EBADF) && fails(flock(fd, LOCK_NB), EBADF) && fails(flock(fd, 0), EBADF),
             "flock on a bad descriptor or without a lock kind: EBADF");
    ut_check(flock(fd, LOCK_EX | LOCK_SH | LOCK_UN | LOCK_NB | 0x7ffffff0) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 flock(fd, LOCK_UN) == 0,
             "flock with every bit set unlocks; locks and unlocks again");
    int fds[2];
    ut_check(make_pipe(fds) == 0 && fails(lock(fds[0], F_SETLK, F_RDLCK, 0, 1), EBADF),
             "record locks on a pipe: EBADF");
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    const char* part = argc > 1 ? argv[1] : "";
    if (strcmp(part, "crash") == 0) {
        *reinterpret_cast<volatile int*>(0x10) = 1;
        return 1;
    }
    ut_check(syscall(SYS_setuid, USER) == 0, "the tests run as uid 1000");
    ut_check(syscall(SYS_chdir, "/tmp") == 0, "in /tmp, where uid 1000 may make files");
    ut_check(make_file(), "a crash left a memory file uid 1000 can write");
    int fd = open_file();
    ut_check(fd >= 0, "opened for reading and writing");
    if (fd < 0) ut_done();
    wait_and_wake(fd);
    wait_interrupted(fd);
    deadlock(fd);
    release_on_close(fd);
    hostile(fd);
    ut_done();
}
