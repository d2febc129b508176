// Memory as unprivileged processes push it: stack growth stops at RLIMIT_STACK; many
// processes mapping one large array need more mapping records than the kernel keeps; and
// processes growing their stacks past free memory wait for pages, can be signalled out of
// that wait, and leave the kernel enough to go on (pipes, large polls) meanwhile.
#include "proc_calls.h"
#include "rk_io.h"

namespace {

using uproc::exit_value, uproc::exited, uproc::getpid, uproc::kill, uproc::on_signal, uproc::reap, uproc::rlimit64,
    uproc::signaled, uproc::sleep_ms, uproc::sleeping_in, uproc::spawn, uproc::term_signal;
using uproc::SIGKILL, uproc::SIGUSR1;

constexpr int RLIMIT_STACK = 3, SIGSEGV = 11;
constexpr int UNPRIVILEGED = 1000, CAUGHT = 7;
constexpr uint32_t MB = 1u << 20, PAGE = 4096;

int set_stack_limit(uint32_t soft) {
    rlimit64 rl{};
    if (syscall(SYS_getrlimit, RLIMIT_STACK, &rl) != 0) return -1;
    rl.cur = soft;
    return syscall(SYS_setrlimit, RLIMIT_STACK, &rl);
}

// Writes one byte in each page of the `bytes` below the stack pointer, highest first.
void touch_stack(uint32_t bytes) {
    uintptr_t sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    for (uint32_t off = PAGE; off <= bytes; off += PAGE) *reinterpret_cast<volatile char*>(sp - off) = 1;
}

void stack_limit() {
    struct Case {
        uint32_t limit;  // 0: the default (8 MB)
        uint32_t depth;
        bool fits;
        const char* what;
    } cases[] = {
        {0, 9 * MB, false, "9 MB of stack under the default 8 MB limit: SIGSEGV"},
        {0, 7 * MB, true, "7 MB of stack under the default limit grows"},
        {2 * MB, 3 * MB, false, "3 MB of stack under a 2 MB limit: SIGSEGV"},
        {16 * MB, 9 * MB, true, "9 MB of stack under a raised 16 MB limit grows"},
    };
    for (const Case& c : cases) {
        int s = reap(spawn([c] {
            if (syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
            if (c.limit != 0 && set_stack_limit(c.limit) != 0) return 101;
            touch_stack(c.depth);
            return 0;
        }));
        ut_check(c.fits ? exited(s) && exit_value(s) == 0 : signaled(s) && term_signal(s) == SIGSEGV, c.what);
    }
}

// Pages every reader maps; with the readers' count more mappings than a 32 MB machine's
// kernel keeps records for at once.
constexpr uint32_t SHARED = 12 * MB;
constexpr int READERS = 24;
char shared_array[SHARED];

int read_shared(int done_fd, int go_fd) {
    unsigned sum = 0;
    for (uint32_t off = 0; off < SHARED; off += PAGE) sum += static_cast<unsigned char>(shared_array[off]);
    char b = 1;
    if (write(done_fd, &b, 1) != 1) return 102;
    (void)read(go_fd, &b, 1);  // end of file once every reader is done
    return sum == SHARED / PAGE ? 0 : 103;
}

// The array's owner maps it, then its readers map it all at once.
int share_array() {
    if (syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
    for (uint32_t off = 0; off < SHARED; off += PAGE) shared_array[off] = 1;
    int done[2], go[2];
    if (make_pipe(done) != 0 || make_pipe(go) != 0) return 101;
    int pids[READERS];
    for (int& pid : pids) {
        pid = spawn([&] {
            close(go[1]);
            return read_shared(done[1], go[0]);
        });
    }
    char b;
    for (int i = 0; i < READERS; i++)
        if (read(done[0], &b, 1) != 1) return 104;
    close(go[1]);
    int bad = 0;
    for (int pid : pids) {
        int s = reap(pid);
        if (!exited(s) || exit_value(s) != 0) bad++;
    }
    return bad;
}

void shared_mappings() {
    int s = reap(spawn(share_array));
    ut_check(exited(s) && exit_value(s) == 0, "24 processes map one 12 MB array at once and read it all");
}

void leave(int) { _exit(CAUGHT); }

// Nothing pages a process's memory out yet, so once memory is short every process that
// needs a new page waits, this one too. It makes its own copies of the stack pages it will
// use (the children share them copy-on-write) while pages are still there.
void own_stack_pages() {
    uintptr_t sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    constexpr uintptr_t USRSTACK = 0xbfc00000;
    for (uintptr_t p = (sp & ~uintptr_t(PAGE - 1)) - 8 * PAGE; p < USRSTACK; p += PAGE) {
        auto* c = reinterpret_cast<volatile char*>(p);
        *c = *c;
    }
}

extern "C" char _data_start[], _end[];

// Its own copies of the data pages besides the shared array (zeroed ones are cheap): the
// children share them copy-on-write, and the counters of the checks live there.
void own_data_pages() {
    auto own = [](uintptr_t from, uintptr_t to) {
        for (uintptr_t p = from & ~uintptr_t(PAGE - 1); p < to; p += PAGE) {
            auto* c = reinterpret_cast<volatile char*>(p);
            *c = *c;
        }
    };
    auto array = reinterpret_cast<uintptr_t>(shared_array);
    own(reinterpret_cast<uintptr_t>(_data_start), array);
    own(array + SHARED, reinterpret_cast<uintptr_t>(_end));
}

// A child that grows its stack until memory runs out, once a byte comes on start_fd. It says
// on ready_fd when it is set up: until then it may need pages itself, and so would a signal
// frame on a stack page it still shares with its parent.
int hog(int ready_fd, int start_fd, bool catch_usr1) {
    return spawn([=] {
        if (catch_usr1 && on_signal(SIGUSR1, leave) != 0) return 103;
        if (syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
        if (set_stack_limit(64 * MB) != 0) return 101;
        own_stack_pages();  // where the handler's frame goes
        char b = 1;
        if (write(ready_fd, &b, 1) != 1 || read(start_fd, &b, 1) != 1) return 102;
        touch_stack(60 * MB);
        return 0;
    });
}

// Pollers of 552 descriptors: each says it is ready on ready_fd, waits for a byte on go_fd,
// then polls many times.
constexpr int POLLERS = 4, POLL_FDS = 552;
int poller(int ready_fd, int go_fd, int watched) {
    if (syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
    k_pollfd fds[POLL_FDS];
    for (k_pollfd& f : fds) f = {watched, 1 /* POLLIN */, 0};
    char b = 1;
    if (write(ready_fd, &b, 1) != 1 || read(go_fd, &b, 1) != 1) return 101;
    for (int i = 0; i < 200; i++)
        if (poll(fds, POLL_FDS, 0) < 0) return 102;
    return 0;
}

void exhaustion() {
    int pipes[6][2];
    for (auto& fds : pipes) make_pipe(fds);
    int *ready = pipes[0], *go = pipes[1], *start = pipes[2], *quiet = pipes[3], *probe = pipes[4];
    int* fork_go = pipes[5];
    int pollers[POLLERS];
    for (int& pid : pollers) pid = spawn([&] { return poller(ready[1], go[0], quiet[0]); });
    // A forker: its fork comes while memory is short.
    int forker = spawn([&] {
        own_stack_pages();
        char b = 1;
        if (write(ready[1], &b, 1) != 1 || read(fork_go[0], &b, 1) != 1) return 101;
        return spawn([] { return 0; }) > 0 ? 0 : 102;
    });
    int killed = hog(ready[1], start[0], false), caught = hog(ready[1], start[0], true);
    constexpr int READY = POLLERS + 3;
    char bytes[READY] = {};
    int got = 0;
    for (int i = 0; i < READY; i++) got += read(ready[0], bytes, 1);
    own_data_pages();
    own_stack_pages();
    ut_check(got == READY && write(start[1], bytes, 2) == 2, "two processes start growing their stacks");
    while (!sleeping_in(killed, "vmwait") || !sleeping_in(caught, "vmwait")) sleep_ms(5);
    ut_check(true, "past free memory both wait for pages");

    char b = 'x', r = 0;
    ut_check(write(probe[1], &b, 1) == 1 && read(probe[0], &r, 1) == 1 && r == 'x',
             "meanwhile a pipe still carries a byte");
    ut_check(write(fork_go[1], &b, 1) == 1, "a process forks meanwhile");
    while (!sleeping_in(forker, "vmwait")) sleep_ms(5);
    kill(forker, SIGKILL);
    int s = reap(forker);
    ut_check(signaled(s) && term_signal(s) == SIGKILL, "SIGKILL ends a fork waiting for pages");

    ut_check(write(go[1], bytes, POLLERS) == POLLERS, "the pollers are started");
    int bad = 0;
    for (int pid : pollers) {
        s = reap(pid);
        if (!exited(s) || exit_value(s) != 0) bad++;
    }
    ut_check(bad == 0, "four processes poll 552 descriptors 200 times each meanwhile");

    kill(caught, SIGUSR1);
    s = reap(caught);
    ut_check(exited(s) && exit_value(s) == CAUGHT, "a caught signal ends the wait and its handler runs");
    kill(killed, SIGKILL);
    s = reap(killed);
    ut_check(signaled(s) && term_signal(s) == SIGKILL, "SIGKILL ends a process waiting for pages");
    for (auto& fds : pipes) {
        close(fds[0]);
        close(fds[1]);
    }
}

}  // namespace

extern "C" int main() {
    stack_limit();
    shared_mappings();
    exhaustion();
    ut_done();
}
