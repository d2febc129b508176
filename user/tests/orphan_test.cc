// Orphaned process groups: when the last process that tied a group to its session exits, a
// stopped member gets SIGHUP and SIGCONT. The member ends up a child of init, so it
// reports to this program with a signal: SIGUSR1 when both came, SIGUSR2 otherwise. Orphans
// that end while this program runs are init's to reap: more of them than the process table
// holds leave it room.
#include "proc_calls.h"

using namespace uproc;

namespace {

volatile int good, bad, got_hup, got_cont;
void count_good(int) { good = good + 1; }
void count_bad(int) { bad = bad + 1; }
void on_hup(int) { got_hup = 1; }
void on_cont(int) { got_cont = 1; }

// The stopped member: after it is continued it tells the test what it saw.
int member(int test) {
    syscall(SYS_setpgid, 0, 0);
    on_signal(SIGHUP, on_hup);
    on_signal(SIGCONT, on_cont);
    kill(getpid(), SIGSTOP);
    for (int i = 0; i < 100 && got_cont == 0; i++) sleep_ms(10);
    bool ok = got_hup == 1 && got_cont == 1 && getppid() == 1;
    kill(test, ok ? SIGUSR1 : SIGUSR2);
    return 0;
}

// A session leader whose child leads a stopped group; its exit orphans that group.
int leader(int test) {
    int before = ut_failed();
    ut_check(syscall(SYS_setsid) > 0, "setsid makes a new session");
    ut_check(syscall(SYS_setsid) == -1 && errno == EPERM, "a group leader cannot make another");
    int pid = spawn([=] { return member(test); });
    syscall(SYS_setpgid, pid, pid);
    int s = reap(pid, WUNTRACED);
    ut_check(stopped(s) && stop_signal(s) == SIGSTOP, "the member of the other group stopped");
    return ut_failed() - before;
}

}  // namespace

enum : int { RFPROC = 0x10, RFNOWAIT = 0x40, RFLINUXTHPN = 0x10000, SA_NOCLDWAIT = 0x20 };

// One orphan that ends at once, each way a process becomes init's child; false when the
// fork found no room.
bool grandchild_orphan() {
    int pid = spawn([] { return spawn([] { return 0; }) > 0 ? 0 : 1; });
    int s = pid > 0 ? reap(pid) : -1;
    return exited(s) && exit_value(s) == 0;
}
// Init's child from birth, with SIGUSR1 as the exit signal it asked for.
bool nowait_orphan() {
    int pid = syscall(SYS_rfork, RFPROC | RFNOWAIT | RFLINUXTHPN);
    if (pid == 0) _exit(0);
    return pid > 0;
}
// A parent that wants no zombies hands its ending child, SIGUSR1 exit signal and all, to init.
bool nocldwait_orphan() {
    int pid = spawn([] {
        sigaction_rec act{nullptr, SA_NOCLDWAIT, {}};  // default action, no zombies
        if (syscall(SYS_sigaction, SIGCHLD, &act, nullptr) != 0) return 1;
        int child = syscall(SYS_rfork, RFPROC | RFLINUXTHPN);
        if (child == 0) _exit(0);
        if (child < 0) return 1;
        sleep_ms(1);  // the child ends first, while this parent wants no zombies
        return 0;
    });
    int s = pid > 0 ? reap(pid) : -1;
    return exited(s) && exit_value(s) == 0;
}

// Orphans made and ended one after another, more than the process table holds; each must
// find room, so init reaped those before it.
void orphans_reaped() {
    int maxproc = 0;
    size_t len = sizeof maxproc;
    int mib[2] = {1, 6};  // kern.maxproc
    ut_check(__sysctl(mib, 2, &maxproc, &len, nullptr, 0) == 0 && maxproc > 0, "kern.maxproc is read");
    const struct {
        bool (*make)();
        const char* what;
    } ways[] = {
        {grandchild_orphan, "init reaps orphans while the program runs: a grandchild whose parent exited"},
        {nowait_orphan, "init reaps a child handed to it by rfork(RFNOWAIT) with another exit signal"},
        {nocldwait_orphan, "init reaps a child with another exit signal whose parent wants no zombies"},
    };
    for (const auto& w : ways) {
        bool room = true;
        for (int i = 0; i < maxproc + 20 && room; i++) {
            room = w.make();
            for (int wait = 0; wait < 20 && !room; wait++) {  // init may not have run yet
                sleep_ms(50);
                room = w.make();
            }
        }
        ut_check(room, w.what);
    }
}

extern "C" int main() {
    on_signal(SIGUSR1, count_good);
    on_signal(SIGUSR2, count_bad);
    int test = getpid();
    int pid = spawn([=] { return leader(test); });
    int s = reap(pid);
    ut_check(exited(s) && exit_value(s) == 0, "the session leader passed its checks and exited");
    for (int i = 0; i < 1000 && good + bad == 0; i++) sleep_ms(10);
    ut_check(good == 1 && bad == 0, "the orphaned stopped member got SIGHUP and SIGCONT, as a child of init");
    orphans_reaped();
    ut_done();
}
