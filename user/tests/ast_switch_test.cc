// A process switched to from another's return to user mode (the clock's reschedule request
// taken as an AST) is a plain process again: its copy faults are its own EFAULT. Two
// processes spin while this one, as uid 1000, wakes every 10 ms and hands the kernel an
// unmapped buffer (page 1) to write to a pipe from and to read from it into.
#include "proc_calls.h"
#include "rk_io.h"
#include "utest.h"

namespace {

constexpr int UNPRIVILEGED = 1000;
constexpr int ROUNDS = 60;
constexpr int SPINNERS = 2;
constexpr int EFAULT_E = 14;

uint8_t* const LOW_PAGE = reinterpret_cast<uint8_t*>(0x1000);

[[noreturn]] void spin() {
    for (volatile unsigned n = 0;; n = n + 1) {
    }
}

}  // namespace

extern "C" int main() {
    ut_check(syscall(SYS_setuid, UNPRIVILEGED) == 0, "runs as uid 1000");
    int fds[2];
    ut_check(make_pipe(fds) == 0, "a pipe");
    int spinners[SPINNERS];
    for (int& pid : spinners)
        if ((pid = fork()) == 0) spin();
    int one = 1;
    ioctl(fds[0], FIONBIO_, &one);  // a failed read may or may not have taken its byte
    int faults = 0;
    for (int i = 0; i < ROUNDS; i++) {
        uproc::sleep_ms(10);
        if (fails(write(fds[1], LOW_PAGE, 16), EFAULT_E)) faults++;
        if (write(fds[1], "x", 1) == 1 && fails(read(fds[0], LOW_PAGE, 1), EFAULT_E)) faults++;
        uint8_t c;
        read(fds[0], &c, 1);
    }
    for (int pid : spinners) {
        uproc::kill(pid, uproc::SIGKILL);
        uproc::reap(pid);
    }
    ut_check(faults == 2 * ROUNDS, "every copy from or to an unmapped buffer is EFAULT");
    ut_done();
}
