// A parent debugging its children with ptrace: a child that asks to be traced (twice: the
// second request is refused with EBUSY) and stops is
// seen stopped through wait4; its memory (data and text) is read and written, its registers
// read, refused when they would raise privilege and changed; one instruction is stepped (the
// child stops again with SIGTRAP); it is continued with a signal its handler sees, and its
// exit is collected. A second child is attached to while it runs, detached, and runs on to
// its own end; a third is killed while stopped; a fourth, stopped, outlives its debugger and
// is ended with it, also as a peer of the debugger's thread group. A child its parent waits
// for, attached by another debugger, still wakes the parent at its exit. A uid 1000 debugger's
// data watchpoint on its child's buffer fires inside the kernel's copies of it, which go on. A
// debugger from another session attaching and detaching keeps the job-control counts. A uid
// 1000 process whose parent is init may not trace itself to init, and its owner's SIGKILL ends
// it stopped; so does the owner's SIGKILL to a traced child its debugger never continues.
// Run by /sbin/init, which forks it.
#include "proc_calls.h"
#include "rk_io.h"
#include "utest.h"

extern "C" {
int ptrace(int req, int pid, void* addr, int data);
}

namespace {

constexpr int PT_TRACE_ME = 0, PT_READ_I = 1, PT_READ_D = 2, PT_READ_U = 3, PT_WRITE_I = 4, PT_WRITE_D = 5,
              PT_CONTINUE = 7, PT_KILL = 8, PT_STEP = 9, PT_ATTACH = 10, PT_DETACH = 11, PT_GETREGS = 33,
              PT_SETREGS = 34, PT_SETDBREGS = 38;
constexpr int SIGHUP_ = 1, SIGKILL_ = 9, SIGTRAP_ = 5, SIGSTOP_ = 17, SIGUSR1_ = 30;
constexpr int EBUSY_ = 16;

constexpr uint32_t PSL_IOPL = 0x3000, KERNEL_CS = 0x8;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;
// The listing records' slot in the u-area as a debugger reads it, and the pid's place there.
constexpr uintptr_t UAREA_PID = 0xc58 + 48;
constexpr int CHILD_RESULT_OK = 0;

constexpr uint32_t DR7_L0 = 1;  // dr0 enabled, as an execution breakpoint
constexpr uint32_t DR7_L0_RW4 = DR7_L0 | 3u << 16 | 3u << 18;  // dr0 watches 4 bytes read or written

struct dbregs {
    uint32_t dr[8];
};

// The general registers in the debugger's record.
struct regs {
    uint32_t fs, es, ds, edi, esi, ebp, isp, ebx, edx, ecx, eax;
    uint32_t trapno, err, eip, cs, eflags, esp, ss, gs;
};
static_assert(sizeof(regs) == 76);

volatile int shared_word = 0x1234;
volatile int got_usr1;
volatile int spin;
void* const RESUME_HERE = reinterpret_cast<void*>(1);

bool stopped_by(int status, int sig) { return (status & 0x7f) == 0x7f && (status >> 8) == sig; }
bool exited_with(int status, int code) { return (status & 0x7f) == 0 && ((status >> 8) & 0xff) == code; }

// Never run: the word at its start is what the text is written through.
[[gnu::noinline]] int spare_text(int x) { return x * 3 + 1; }

void on_usr1(int) { got_usr1 = 1; }

// Called once the debugger has put a breakpoint on it.
[[gnu::noinline]] int watched(int x) { return x + spin + 5; }

// The first child: stops traced; its kill returns what the debugger put in eax.
[[noreturn]] void traced_child() {
    k_sigaction_io act = {on_usr1, 0, {}};
    int bad = 0;
    if (ptrace(PT_TRACE_ME, 0, nullptr, 0) != 0) bad |= 1;
    if (ptrace(PT_TRACE_ME, 0, nullptr, 0) != -1 || errno != EBUSY_) bad |= 32;
    if (sigaction(SIGUSR1_, &act, nullptr) != 0) bad |= 2;
    int r = kill(getpid(), SIGSTOP_);
    if (r != 77) bad |= 4;
    if (!got_usr1) bad |= 8;
    if (shared_word != 0x5678) bad |= 16;
    _exit(bad);
}

int wait_for(int pid) {
    int status = -1;
    return wait4(pid, &status, 0, nullptr) == pid ? status : -1;
}

int call_error(int req, int pid, void* addr, int data) {
    errno = 0;
    int r = ptrace(req, pid, addr, data);
    return r == -1 ? errno : 0;
}

void memory(int pid) {
    errno = 0;
    int word = ptrace(PT_READ_D, pid, const_cast<int*>(&shared_word), 0);
    ut_check(errno == 0 && word == 0x1234, "a data word of the child is read");
    ut_check(ptrace(PT_WRITE_D, pid, const_cast<int*>(&shared_word), 0x5678) == 0, "and written");
    ut_check(ptrace(PT_READ_D, pid, const_cast<int*>(&shared_word), 0) == 0x5678 && shared_word == 0x1234,
             "the child's copy changed, the parent's did not");
    auto* text = reinterpret_cast<int*>(reinterpret_cast<uintptr_t>(&spare_text));
    int mine = *text;
    ut_check(ptrace(PT_READ_I, pid, text, 0) == mine, "a text word reads as the program has it");
    ut_check(ptrace(PT_WRITE_I, pid, text, ~mine) == 0 && ptrace(PT_READ_I, pid, text, 0) == ~mine,
             "the read-only text takes a written word");
    ut_check(*text == mine, "in the child's private copy of the page");
    ut_check(call_error(PT_READ_D, pid, reinterpret_cast<void*>(KERNEL_ADDR), 0) == EINVAL_,
             "a kernel address holds no memory of the child: EINVAL");
    ut_check(call_error(PT_READ_D, pid, nullptr, 0) == EFAULT_, "an unmapped address: EFAULT");
    ut_check(ptrace(PT_READ_U, pid, reinterpret_cast<void*>(UAREA_PID), 0) == pid,
             "the u-area's listing records carry the child's pid");
    ut_check(call_error(PT_READ_U, pid, reinterpret_cast<void*>(8192), 0) == EFAULT_ &&
                 call_error(PT_READ_U, pid, reinterpret_cast<void*>(2), 0) == EFAULT_,
             "u-area reads past its end or unaligned: EFAULT");
}

void registers(int pid) {
    regs r{};
    ut_check(ptrace(PT_GETREGS, pid, &r, 0) == 0, "the registers are read");
    ut_check((r.cs & 3) == 3 && r.eip > 0x1000 && r.esp > r.eip, "user code and stack");
    regs bad = r;
    bad.eflags |= PSL_IOPL;
    ut_check(call_error(PT_SETREGS, pid, &bad, 0) == EINVAL_, "I/O privilege in eflags: EINVAL");
    bad = r;
    bad.cs = KERNEL_CS;
    ut_check(call_error(PT_SETREGS, pid, &bad, 0) == EINVAL_, "a kernel code selector: EINVAL");
    r.eax = 77;
    ut_check(ptrace(PT_SETREGS, pid, &r, 0) == 0, "a changed eax is taken");
    ut_check(call_error(PT_CONTINUE, pid, RESUME_HERE, -1) == EINVAL_, "a negative resume signal: EINVAL");
}

void step(int pid) {
    regs before{}, after{};
    (void)ptrace(PT_GETREGS, pid, &before, 0);
    ut_check(ptrace(PT_STEP, pid, RESUME_HERE, 0) == 0, "one instruction is stepped");
    ut_check(stopped_by(wait_for(pid), SIGTRAP_), "and the child stops with SIGTRAP");
    (void)ptrace(PT_GETREGS, pid, &after, 0);
    ut_check(after.eip > before.eip && after.eip - before.eip <= 15, "eip moved by one instruction");
    ut_check(after.eax == 77, "the changed eax stayed");
}

void trace_a_child() {
    int pid = fork();
    if (pid == 0) traced_child();
    ut_check(stopped_by(wait_for(pid), SIGSTOP_), "the traced child's stop is reported by wait4");
    ut_check(call_error(PT_ATTACH, pid, nullptr, 0) != 0, "a traced child cannot be attached again");
    memory(pid);
    registers(pid);
    step(pid);
    ut_check(ptrace(PT_CONTINUE, pid, RESUME_HERE, SIGUSR1_) == 0, "continued with SIGUSR1");
    ut_check(exited_with(wait_for(pid), CHILD_RESULT_OK), "the child saw the signal, the word and eax, and exited");
}

// A child busy on its own is attached, stopped, detached and runs to its end.
void attach_and_detach() {
    int pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 20000000; i = i + 1) spin = i;
        _exit(7);
    }
    ut_check(ptrace(PT_ATTACH, pid, nullptr, 0) == 0, "a running child is attached");
    ut_check(stopped_by(wait_for(pid), SIGSTOP_), "and stops with SIGSTOP");
    ut_check(ptrace(PT_DETACH, pid, RESUME_HERE, 0) == 0, "detached without a signal");
    ut_check(exited_with(wait_for(pid), 7), "it runs on to its own exit");
}

// A child stopped for its debugger; its pid.
int stopped_child(int (*then)()) {
    int pid = fork();
    if (pid == 0) {
        (void)ptrace(PT_TRACE_ME, 0, nullptr, 0);
        (void)kill(getpid(), SIGSTOP_);
        _exit(then());
    }
    ut_check(stopped_by(wait_for(pid), SIGSTOP_), "a traced child stops");
    return pid;
}

void hardware_breakpoint() {
    int pid = stopped_child([] { return watched(2) == 7 ? 0 : 1; });
    const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&watched));
    dbregs d = {{at, 0, 0, 0, 0, 0, 0, DR7_L0}};
    ut_check(ptrace(PT_SETDBREGS, pid, &d, 0) == 0, "an execution breakpoint goes in dr0");
    dbregs kernel = {{KERNEL_ADDR, 0, 0, 0, 0, 0, 0, DR7_L0}};
    ut_check(call_error(PT_SETDBREGS, pid, &kernel, 0) == EINVAL_, "one on a kernel address: EINVAL");
    ut_check(ptrace(PT_CONTINUE, pid, RESUME_HERE, 0) == 0 && stopped_by(wait_for(pid), SIGTRAP_),
             "the child stops with SIGTRAP at the breakpoint");
    regs r{};
    (void)ptrace(PT_GETREGS, pid, &r, 0);
    ut_check(r.eip == at, "on the watched instruction");
    d.dr[7] = 0;
    ut_check(ptrace(PT_SETDBREGS, pid, &d, 0) == 0 && ptrace(PT_CONTINUE, pid, RESUME_HERE, 0) == 0,
             "the breakpoint is cleared and the child continued");
    ut_check(exited_with(wait_for(pid), 0), "it runs the watched call to its end");
}

alignas(4) char watched_buf[64] = "the child's buffer under a read/write watchpoint";

// The child writes its buffer to the pipe, reads it back into the buffer and writes it again,
// never touching it itself: each copy in the kernel reads or writes the watched word.
[[noreturn]] void copy_watched(const int fds[2]) {
    (void)ptrace(PT_TRACE_ME, 0, nullptr, 0);
    (void)kill(getpid(), SIGSTOP_);
    constexpr int n = sizeof watched_buf;
    bool ok = write(fds[1], watched_buf, n) == n && read(fds[0], watched_buf, n) == n &&
              write(fds[1], watched_buf, n) == n;
    _exit(ok ? 0 : 1);
}

void watchpoint_in_copies() {
    int fds[2];
    ut_check(make_pipe(fds) == 0, "a pipe for the watched child");
    int failed_before = ut_failed();
    int debugger = fork();
    if (debugger == 0) {
        ut_check(syscall(SYS_setuid, 1000) == 0, "the watching debugger runs as uid 1000");
        int pid = fork();
        if (pid == 0) copy_watched(fds);
        ut_check(stopped_by(wait_for(pid), SIGSTOP_), "its traced child stops");
        const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&watched_buf[8]));
        dbregs d = {{at, 0, 0, 0, 0, 0, 0, DR7_L0_RW4}};
        ut_check(ptrace(PT_SETDBREGS, pid, &d, 0) == 0, "a read/write watchpoint goes on the child's buffer");
        ut_check(ptrace(PT_CONTINUE, pid, RESUME_HERE, 0) == 0, "the child is continued");
        ut_check(exited_with(wait_for(pid), 0), "its write, read and write of the buffer complete, no stop");
        char got[sizeof watched_buf] = {};
        bool same = read(fds[0], got, sizeof got) == int(sizeof got);
        for (size_t i = 0; i < sizeof got; i++) same = same && got[i] == watched_buf[i];
        ut_check(same, "the buffer came through the copies whole");
        _exit(ut_failed() - failed_before);
    }
    ut_check(exited_with(wait_for(debugger), 0), "the uid 1000 debugger's checks passed");
    close(fds[0]);
    close(fds[1]);
}

void kill_a_stopped_child() {
    int pid = fork();
    if (pid == 0) {
        (void)ptrace(PT_TRACE_ME, 0, nullptr, 0);
        (void)kill(getpid(), SIGSTOP_);
        _exit(0);
    }
    ut_check(stopped_by(wait_for(pid), SIGSTOP_), "a second traced child stops");
    ut_check(ptrace(PT_KILL, pid, nullptr, 0) == 0, "it is killed");
    ut_check((wait_for(pid) & 0x7f) == SIGKILL_, "and ends by SIGKILL");
}

// A field of pid's kern.proc.pid record (byte 44 the state, 408 + 580 the group's
// job-control count); -1 when the record is not read.
constexpr size_t REC_STATE = 44, REC_JOBC = 408 + 580;
constexpr int RUNNING = 2, STOPPED = 4;
int record_field(int pid, size_t at) {
    constexpr int CTL_KERN = 1, KERN_PROC = 14, KERN_PROC_PID = 1;
    static uint8_t rec[1056];
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    size_t len = sizeof rec;
    if (__sysctl(mib, 4, rec, &len, nullptr, 0) != 0 || len != sizeof rec) return -1;
    if (at == REC_STATE) return rec[at] != 0 ? rec[at] : -1;
    int16_t jobc;
    memcpy(&jobc, rec + at, sizeof jobc);
    return jobc;
}

// A debugger that exits with its child stopped: the debugger's exit ends the child; it is not
// left stopped under init.
// fork, or rfork for a peer of the caller's thread group: 0 in the child.
extern "C" int peer_rfork(int flags);
asm(R"(
    .text
    .globl peer_rfork
peer_rfork:
    movl    $251, %eax
    int     $0x80
    jc      __cerror
    testl   %edx, %edx
    jz      1f
    xorl    %eax, %eax
1:  ret
)");
constexpr int RFPROC = 0x10, RFTHREAD = 0x2000, RFPPWAIT = static_cast<int>(0x80000000u), WNOHANG_ = 1;
constexpr int DEBUGGER_END_POLLS = 500;  // 10 s: its exit is a matter of milliseconds

// The debugger's child is a plain one, or a peer of its thread group, which the group's leader
// kills as it exits (a peer stopped for it took no SIGKILL, and the leader waited for ever).
void debugger_exits(bool peer) {
    int debugger = fork();
    if (debugger == 0) {
        int pid = peer ? peer_rfork(RFPROC | RFTHREAD) : fork();
        if (pid == 0) {
            (void)ptrace(PT_TRACE_ME, 0, nullptr, 0);
            (void)kill(getpid(), SIGSTOP_);
            for (;;) spin = spin + 1;
        }
        bool stopped = stopped_by(wait_for(pid), SIGSTOP_);
        int after = pid - getpid();  // the child's pid, told through the exit status
        _exit(stopped && after > 0 && after < 256 ? after : 0);
    }
    int status = -1, got = 0;
    for (int i = 0; i < DEBUGGER_END_POLLS && (got = wait4(debugger, &status, WNOHANG_, nullptr)) == 0; i++)
        (void)uproc::sleep_ms(20);
    ut_check(got == debugger, peer ? "the leader of a thread group exits, its traced peer stopped"
                                   : "the debugger exits, its child stopped");
    if (got != debugger) return;
    int pid = debugger + ((status >> 8) & 0xff);
    ut_check((status & 0x7f) == 0 && pid != debugger, "the debugger saw its child stop and exited");
    int state = STOPPED;
    for (int i = 0; i < 100 && (state == STOPPED || state == RUNNING); i++) {
        state = record_field(pid, REC_STATE);
        if (state == STOPPED || state == RUNNING) (void)uproc::sleep_ms(20);
    }
    ut_check(state != STOPPED && state != RUNNING, "the stopped child ended with its debugger");
    if (state == STOPPED || state == RUNNING) (void)kill(pid, SIGKILL_);
}

// Another debugger holds a process that someone waits for beyond the reach of signals: a
// peer of a thread group whose leader exits (the leader waits for its peers to leave), or a
// child whose parent waits for it as vfork's parent does (here without the shared memory;
// such a child takes no stop). The debugger becomes the held process's parent; the waiting
// process must go on all the same, before the debugger collects anything.
struct Held {
    int rfork_flags;
    bool stops;  // at the attach
    const char *attached, *goes_on;
} const HELD[] = {
    {RFPROC | RFTHREAD, true, "a thread group's peer is attached by another debugger and stops",
     "the group's leader exits, its peer still held"},
    {RFPROC | RFPPWAIT, false, "a child its parent waits for is attached by another debugger",
     "the child's exit lets the waiting parent run on"},
};

void debugger_holds(const Held& h) {
    int go[2], tell[2];
    ut_check(make_pipe(go) == 0 && make_pipe(tell) == 0, "pipes for a held process");
    int waiter = fork();
    if (waiter == 0) {
        char c;
        if (peer_rfork(h.rfork_flags) == 0) {
            int me = getpid();
            (void)write(tell[1], &me, sizeof me);
        }
        (void)read(go[0], &c, 1);
        _exit(0);
    }
    int held = 0;
    bool told = read(tell[0], &held, sizeof held) == int(sizeof held);
    ut_check(told && ptrace(PT_ATTACH, held, nullptr, 0) == 0 && (!h.stops || stopped_by(wait_for(held), SIGSTOP_)),
             h.attached);
    (void)write(go[1], "gg", 2);
    int status = -1, got = 0;
    for (int i = 0; i < DEBUGGER_END_POLLS && (got = wait4(waiter, &status, WNOHANG_, nullptr)) == 0; i++)
        (void)uproc::sleep_ms(20);
    ut_check(got == waiter && exited_with(status, 0), h.goes_on);
    if (got != waiter) (void)ptrace(PT_KILL, held, nullptr, 0);
    (void)wait_for(held);
    if (got != waiter) (void)wait_for(waiter);
    for (int fd : go) close(fd);
    for (int fd : tell) close(fd);
}

// A group linked to its session only through one member's parent, with another member
// stopped. Attaching from another session takes that link away: the group is orphaned and
// the stopped member hung up; the detach gives the link back.
void attach_orphans_group() {
    int go[2], tell[2];
    ut_check(make_pipe(go) == 0 && make_pipe(tell) == 0, "pipes for a session of its own");
    int leader = fork();
    if (leader == 0) {
        char c;
        (void)syscall(SYS_setsid);
        if (fork() == 0) {
            (void)syscall(SYS_setpgid, 0, 0);
            int pids[2] = {getpid(), fork()};
            if (pids[1] == 0) {
                (void)kill(getpid(), SIGSTOP_);
                _exit(0);
            }
            (void)uproc::on_signal(SIGHUP_, reinterpret_cast<void (*)(int)>(1));  // ignored here
            int status;
            (void)wait4(pids[1], &status, uproc::WUNTRACED, nullptr);
            (void)write(tell[1], pids, sizeof pids);
            for (;;) spin = spin + 1;
        }
        (void)read(go[0], &c, 1);
        _exit(0);
    }
    int pids[2] = {0, 0};
    bool told = read(tell[0], pids, sizeof pids) == int(sizeof pids);
    int member = pids[0], stopped = pids[1];
    ut_check(told && record_field(member, REC_JOBC) == 1, "a group linked to its session by one member's parent");
    ut_check(ptrace(PT_ATTACH, member, nullptr, 0) == 0 && record_field(member, REC_JOBC) == 0,
             "attached from another session, the member no longer links it");
    int state = STOPPED;
    for (int i = 0; i < DEBUGGER_END_POLLS && (state = record_field(stopped, REC_STATE)) == STOPPED; i++)
        (void)uproc::sleep_ms(20);
    ut_check(state != STOPPED, "the orphaned group's stopped member got SIGHUP and SIGCONT");
    ut_check(wait_for(member) != -1 && ptrace(PT_DETACH, member, RESUME_HERE, 0) == 0 &&
                 record_field(member, REC_JOBC) == 1,
             "detached back to its parent, the member links the group again");
    (void)kill(-member, SIGKILL_);
    (void)write(go[1], "g", 1);
    ut_check(exited_with(wait_for(leader), 0), "the session's leader ends");
    for (int fd : go) close(fd);
    for (int fd : tell) close(fd);
}

// Who the uid 1000 process that traces itself and stops has as its parent: init (as an rfork
// RFNOWAIT child, or an orphan), which reaps but never continues a stop, or a debugger that
// collects the stop and never continues it.
enum class Parent { INIT_RFORK, INIT_ORPHAN, IDLE_DEBUGGER };
constexpr int RFNOWAIT = 0x40, EPERM_ = 1;

const struct NoContinue {
    Parent parent;
    const char *asks, *ends;
} NO_CONTINUE[] = {
    {Parent::INIT_RFORK, "an rfork RFNOWAIT child may not trace itself to init: EPERM",
     "stopped, it is ended by its owner's SIGKILL"},
    {Parent::INIT_ORPHAN, "an orphan may not trace itself to init: EPERM",
     "stopped, the orphan is ended by its owner's SIGKILL"},
    {Parent::IDLE_DEBUGGER, "a child traces itself to its parent",
     "stopped for a debugger that never continues it, it is ended by its owner's SIGKILL"},
};

// Tells its pid and PT_TRACE_ME's error, stops, and once continued runs until it is killed.
[[noreturn]] void trace_me_and_stop(int tell) {
    int said[2] = {getpid(), call_error(PT_TRACE_ME, 0, nullptr, 0)};
    (void)write(tell, said, sizeof said);
    (void)kill(getpid(), SIGSTOP_);
    for (;;) spin = spin + 1;
}

// The state of pid once it is in none of the states of the mask `while_in` (1 << state), or
// after 10 s; -1 once it is gone.
int state_after(int pid, unsigned while_in) {
    auto in = [while_in](int state) { return state > 0 && ((while_in >> state) & 1) != 0; };
    int state = record_field(pid, REC_STATE);
    for (int i = 0; i < DEBUGGER_END_POLLS && in(state); i++) {
        (void)uproc::sleep_ms(20);
        state = record_field(pid, REC_STATE);
    }
    return state;
}

// In the uid 1000 process: the child made as c says stops and takes its owner's SIGKILL.
void no_continue(const NoContinue& c, const int tell[2]) {
    if (c.parent == Parent::INIT_RFORK && peer_rfork(RFPROC | RFNOWAIT) == 0) trace_me_and_stop(tell[1]);
    if (c.parent == Parent::INIT_ORPHAN) {
        int middle = fork();
        if (middle == 0) {
            if (fork() == 0) {
                for (int i = 0; i < DEBUGGER_END_POLLS && uproc::getppid() != 1; i++) (void)uproc::sleep_ms(20);
                trace_me_and_stop(tell[1]);
            }
            _exit(0);
        }
        (void)wait_for(middle);
    }
    if (c.parent == Parent::IDLE_DEBUGGER && fork() == 0) trace_me_and_stop(tell[1]);
    int said[2] = {0, -1};
    (void)read(tell[0], said, sizeof said);
    int pid = said[0];
    bool debugger = c.parent == Parent::IDLE_DEBUGGER;
    ut_check(pid > 0 && said[1] == (debugger ? 0 : EPERM_), c.asks);
    bool stopped = debugger ? stopped_by(wait_for(pid), SIGSTOP_) : state_after(pid, 1u << RUNNING) == STOPPED;
    ut_check(stopped, "it stops at its SIGSTOP");
    (void)kill(pid, SIGKILL_);
    if (debugger) {
        int status = -1, got = 0;
        for (int i = 0; i < DEBUGGER_END_POLLS && (got = wait4(pid, &status, WNOHANG_, nullptr)) == 0; i++)
            (void)uproc::sleep_ms(20);
        ut_check(got == pid && (status & 0x7f) == SIGKILL_, c.ends);
    } else {
        int state = state_after(pid, 1u << STOPPED | 1u << RUNNING);
        ut_check(state != STOPPED && state != RUNNING, c.ends);  // init reaps it
    }
}

void owner_ends_what_no_one_continues() {
    for (const NoContinue& c : NO_CONTINUE) {
        int tell[2];
        ut_check(make_pipe(tell) == 0, "a pipe for the child's pid");
        int failed_before = ut_failed();
        int owner = fork();
        if (owner == 0) {
            ut_check(syscall(SYS_setuid, 1000) == 0, "the owner runs as uid 1000");
            no_continue(c, tell);
            _exit(ut_failed() - failed_before);
        }
        ut_check(exited_with(wait_for(owner), 0), "the uid 1000 owner's checks passed");
        for (int fd : tell) close(fd);
    }
}

}  // namespace

extern "C" int main() {
    ut_check(call_error(PT_ATTACH, getpid(), nullptr, 0) == EINVAL_, "attaching to oneself: EINVAL");
    trace_a_child();
    attach_and_detach();
    hardware_breakpoint();
    watchpoint_in_copies();
    kill_a_stopped_child();
    debugger_exits(false);
    debugger_exits(true);
    for (const Held& h : HELD) debugger_holds(h);
    attach_orphans_group();
    owner_ends_what_no_one_continues();
    ut_done();
}
