// Interrupted calls: a handler installed with SA_RESTART lets a blocked wait4 go on after it
// ran; without it the wait fails with EINTR. A sleep reports EINTR either way.
#include "proc_calls.h"

using namespace uproc;

namespace {

volatile int hits;
void count(int) { hits = hits + 1; }

// A child that signals its parent while the parent waits for it, then exits with 5.
int signal_parent_then_exit() {
    signal_when_asleep(getppid(), "wait", SIGUSR1);
    return 5;
}

void interrupted_wait() {
    struct Case {
        int flags;
        bool restarts;
        const char* what;
    };
    static const Case cases[] = {
        {SA_RESTART, true, "SA_RESTART: the handler ran and the wait went on to reap the child"},
        {0, false, "no SA_RESTART: the handler ran and the wait failed with EINTR"},
    };
    for (const Case& c : cases) {
        hits = 0;
        on_signal(SIGUSR1, count, c.flags);
        int pid = spawn(signal_parent_then_exit);
        int status = 0;
        int r = wait4(pid, &status, 0, nullptr);
        bool ok = c.restarts ? r == pid && exited(status) && exit_value(status) == 5
                             : r == -1 && errno == EINTR;
        ut_check(ok && hits == 1, c.what);
        if (!c.restarts) {
            int s = reap(pid);
            ut_check(exited(s) && exit_value(s) == 5, "the child is reaped by the next wait");
        }
    }
}

void interrupted_sleep() {
    hits = 0;
    on_signal(SIGUSR1, count, SA_RESTART);
    int pid = spawn([] {
        signal_when_asleep(getppid(), "nanslp", SIGUSR1);
        return 0;
    });
    timespec ts{5, 0}, left{0, 0};
    int r = syscall(SYS_nanosleep, &ts, &left);
    ut_check(r == -1 && errno == EINTR && hits == 1, "nanosleep is not restarted: EINTR even with SA_RESTART");
    ut_check(left.tv_sec > 0 && left.tv_sec <= 5, "and reports the time left");
    reap(pid);
}

}  // namespace

extern "C" int main() {
    interrupted_wait();
    interrupted_sleep();
    ut_done();
}
