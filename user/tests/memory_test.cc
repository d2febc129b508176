// Memory as unprivileged processes push it: stack growth stops at RLIMIT_STACK; many
// processes mapping one large array need more mapping records than the kernel keeps; and a
// process growing its stack past free memory with no swap is killed while others go on.
#include "proc_calls.h"
#include "rk_io.h"

namespace {

using uproc::exit_value, uproc::exited, uproc::reap, uproc::rlimit64, uproc::signaled, uproc::spawn,
    uproc::term_signal;
using uproc::SIGKILL;

constexpr int RLIMIT_STACK = 3, SIGSEGV = 11;
constexpr int UNPRIVILEGED = 1000;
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

// Its own copies of the stack pages it will use while memory is short (a child shares them
// copy-on-write) while pages are still there.
void own_stack_pages() {
    uintptr_t sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    constexpr uintptr_t USRSTACK = 0xbfc00000;
    for (uintptr_t p = (sp & ~uintptr_t(PAGE - 1)) - 8 * PAGE; p < USRSTACK; p += PAGE) {
        auto* c = reinterpret_cast<volatile char*>(p);
        *c = *c;
    }
}

// A child that grows its stack past free memory once a byte comes on start_fd, after saying
// on ready_fd that it is set up.
int hog(int ready_fd, int start_fd) {
    return spawn([=] {
        if (syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
        if (set_stack_limit(64 * MB) != 0) return 101;
        own_stack_pages();
        char b = 1;
        if (write(ready_fd, &b, 1) != 1 || read(start_fd, &b, 1) != 1) return 102;
        touch_stack(60 * MB);
        return 0;
    });
}

// With no swap, the page-out daemon kills the largest process ("out of swap space") once
// memory is at its minimum: the hog dies, while a small bystander and its pipe go on, and
// the memory it held lets a fork succeed afterwards.
void exhaustion() {
    int pipes[4][2];
    for (auto& fds : pipes) make_pipe(fds);
    int *ready = pipes[0], *start = pipes[1], *probe = pipes[2], *echo = pipes[3];
    int bystander = spawn([&] {
        own_stack_pages();
        char b = 1;
        if (write(ready[1], &b, 1) != 1) return 101;
        if (read(probe[0], &b, 1) != 1 || write(echo[1], &b, 1) != 1) return 102;
        return 0;
    });
    int grower = hog(ready[1], start[0]);
    char b = 0;
    int got = 0;
    for (int i = 0; i < 2; i++) got += read(ready[0], &b, 1);
    own_stack_pages();
    ut_check(got == 2 && write(start[1], &b, 1) == 1, "a process starts growing its stack past free memory");
    int s = reap(grower);
    ut_check(signaled(s) && term_signal(s) == SIGKILL, "it is killed: no swap is left for its pages");
    char r = 0;
    b = 'x';
    ut_check(write(probe[1], &b, 1) == 1 && read(echo[0], &r, 1) == 1 && r == 'x', "the bystander goes on");
    s = reap(bystander);
    ut_check(exited(s) && exit_value(s) == 0, "and ends normally");
    s = reap(spawn([] { return 0; }));
    ut_check(exited(s) && exit_value(s) == 0, "memory is back: a fork succeeds");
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
