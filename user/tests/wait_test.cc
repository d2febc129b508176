// Children and their parent: exit and signal statuses through wait4, SIGCHLD, WNOHANG, and
// stops and continues (SIGSTOP, SIGTSTP, SIGCONT) that wait reports with WUNTRACED.
#include "proc_calls.h"

using namespace uproc;

namespace {

volatile int chld_hits;
void count_chld(int) { chld_hits = chld_hits + 1; }

int idle_forever() {
    for (;;) sleep_ms(10);
}

void statuses() {
    struct Case {
        int value, sig;  // the child exits with value, or kills itself with sig
        const char* what;
    };
    static const Case cases[] = {
        {0, 0, "exit 0: exited, value 0"},
        {42, 0, "exit 42: exited, value 42"},
        {255, 0, "exit 255: all eight bits of the value"},
        {0, SIGTERM, "SIGTERM to itself: signaled by SIGTERM"},
        {0, SIGKILL, "SIGKILL to itself: signaled by SIGKILL"},
    };
    for (const Case& c : cases) {
        int pid = spawn([&c] {
            if (c.sig != 0) kill(getpid(), c.sig);
            return c.value;
        });
        int s = reap(pid);
        bool ok = c.sig == 0 ? exited(s) && exit_value(s) == c.value : signaled(s) && term_signal(s) == c.sig;
        ut_check(ok, c.what);
    }
}

void sigchld_and_nohang() {
    chld_hits = 0;
    // Restarting: the wait below is where SIGCHLD arrives.
    ut_check(on_signal(SIGCHLD, count_chld, SA_RESTART) == 0, "a SIGCHLD handler");
    int pid = spawn(idle_forever);
    int status = -1;
    ut_check(wait4(pid, &status, WNOHANG, nullptr) == 0 && status == -1, "WNOHANG on a running child: 0 at once");
    kill(pid, SIGTERM);
    int s = reap(pid);
    ut_check(signaled(s) && term_signal(s) == SIGTERM, "then the blocking wait reaps it");
    ut_check(chld_hits == 1, "the child's exit posted SIGCHLD to its parent once");
    on_signal(SIGCHLD, nullptr);
    ut_check(wait4(-1, nullptr, WNOHANG, nullptr) == -1 && errno == ECHILD, "no children left: ECHILD");
    ut_check(wait4(-1, nullptr, 0x40, nullptr) == -1 && errno == 22, "an unknown option: EINVAL");
}

void stop_and_continue() {
    int pid = spawn([] {
        kill(getpid(), SIGSTOP);
        return 3;
    });
    int s = reap(pid, WUNTRACED);
    ut_check(stopped(s) && stop_signal(s) == SIGSTOP, "WUNTRACED reports a child stopped by SIGSTOP");
    ut_check(wait4(pid, nullptr, WUNTRACED | WNOHANG, nullptr) == 0, "a stop is reported once");
    kill(pid, SIGCONT);
    s = reap(pid, WUNTRACED);
    ut_check(exited(s) && exit_value(s) == 3, "SIGCONT resumes it where it stopped");

    // SIGTSTP stops only outside an orphaned group: the child leads a group of its own in
    // this session (both sides set it, whichever runs first).
    pid = spawn([] {
        syscall(SYS_setpgid, 0, 0);
        return idle_forever();
    });
    syscall(SYS_setpgid, pid, pid);
    kill(pid, SIGTSTP);
    s = reap(pid, WUNTRACED);
    ut_check(stopped(s) && stop_signal(s) == SIGTSTP, "SIGTSTP stops a child in its own group");
    ut_check(wait4(pid, nullptr, WNOHANG, nullptr) == 0, "without WUNTRACED wait ignores the stop");
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    s = reap(pid, WUNTRACED);
    ut_check(signaled(s) && term_signal(s) == SIGTERM, "continued, it dies of the next signal");

    pid = spawn([] {
        kill(getpid(), SIGSTOP);
        return 0;
    });
    reap(pid, WUNTRACED);
    kill(pid, SIGKILL);
    s = reap(pid);
    ut_check(signaled(s) && term_signal(s) == SIGKILL, "SIGKILL ends a stopped child");
}

void any_child() {
    int a = spawn([] { return 1; });
    int b = spawn([] { return 2; });
    int status = 0;
    int first = wait4(-1, &status, 0, nullptr);
    int second = wait4(-1, &status, 0, nullptr);
    ut_check((first == a && second == b) || (first == b && second == a), "wait4(-1) reaps each child once");
}

}  // namespace

extern "C" int main() {
    statuses();
    sigchld_and_nohang();
    stop_and_continue();
    any_child();
    ut_done();
}
