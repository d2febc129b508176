// Jails from user mode: a jailed process sees and sets only its prison's host name, may signal
// the processes of its prison and no process outside it, and cannot jail itself again.
#include "proc_calls.h"

using namespace uproc;

namespace {

constexpr int CTL_KERN = 1, KERN_HOSTNAME = 10;

struct jail_record {
    uint32_t version;
    const char* path;
    const char* hostname;
    uint32_t ip;
};

volatile int hits;
void count(int) { hits = hits + 1; }

int set_hostname(const char* name) {
    int mib[2] = {CTL_KERN, KERN_HOSTNAME};
    return __sysctl(mib, 2, nullptr, nullptr, name, strlen(name) + 1);
}

bool hostname_is(const char* want) {
    int mib[2] = {CTL_KERN, KERN_HOSTNAME};
    char name[64] = {};
    size_t len = sizeof name;
    return __sysctl(mib, 2, name, &len, nullptr, 0) == 0 && strcmp(name, want) == 0;
}

bool fails(int r, int err) { return r == -1 && errno == err; }

int idle_forever() {
    for (;;) sleep_ms(10);
}

// Runs in the jailed child: what it may and may not do. Its exit value: the checks it failed.
int inside(int outer, int outsider) {
    int before = ut_failed();
    jail_record j{0, "/", "cell", 0x7f000002};
    ut_check(syscall(SYS_jail, &j) == 0, "the superuser jails itself");
    ut_check(hostname_is("cell"), "in the jail the host name is the prison's");
    ut_check(fails(kill(outer, SIGUSR1), EPERM), "a jailed process cannot signal its parent outside");
    ut_check(fails(kill(outsider, 0), EPERM), "nor probe another process outside");
    int mate = spawn(idle_forever);
    ut_check(kill(mate, SIGTERM) == 0, "but signals its own child, jailed with it");
    int s = reap(mate);
    ut_check(signaled(s) && term_signal(s) == SIGTERM, "which dies of it");
    ut_check(set_hostname("cell2") == 0 && hostname_is("cell2"), "sethostname in the jail renames the prison");
    ut_check(fails(syscall(SYS_jail, &j), EPERM), "a jailed superuser cannot jail itself again");
    return ut_failed() - before;
}

}  // namespace

extern "C" int main() {
    ut_check(set_hostname("outer") == 0 && hostname_is("outer"), "the host's name is set outside");
    on_signal(SIGUSR1, count);
    int outsider = spawn(idle_forever);
    int outer = getpid();
    int s = reap(spawn([=] { return inside(outer, outsider); }));
    ut_check(exited(s) && exit_value(s) == 0, "the jailed child passed its checks");
    ut_check(hostname_is("outer"), "the host's name did not change");
    ut_check(hits == 0, "no signal came through from the jail");
    ut_check(kill(outsider, SIGKILL) == 0 && signaled(reap(outsider)), "the process outside is untouched");
    ut_done();
}
