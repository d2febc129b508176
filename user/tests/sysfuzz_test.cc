// The system-call fuzzer: every slot of the call table (and numbers past it) with arguments
// biased to the edges an attacker tries (kernel addresses, unmapped pages, buffers that
// straddle a page end, huge and negative lengths, the caller's own descriptors), forged signal
// contexts and forged debugger register sets, as root and as uid 1000. Each round runs in a
// forked child so the program outlives its own calls: a child killed by a signal is fine, a
// panic, a wedge of the machine or a process SIGKILL does not end is the failure. Once a round
// of the sweep, a child handed to init asks to be traced and is signalled: init never continues
// a stop, so that child too must end at the sweep's SIGKILL.
// Reproducible: a round is its seed.
// The kernel environment sets the size: fuzz.seed=N (first seed), fuzz.calls=N (calls in the
// sweep; a long run takes millions); fuzz.user_only=1 runs every round of the sweep as uid
// 1000 (the same seeds then make other rounds than the alternating sweep's). The fixed cases are seeds and call mixes that once
// found faults; they run every time.
#include "proc_list.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "utest.h"

namespace {

constexpr int NSLOTS = 364, PAST_TABLE = 600;
constexpr int CALLS_PER_ROUND = 120, DEFAULT_CALLS = 43200;  // 360 rounds: state builds up over rounds
constexpr int ROUND_DEADLINE_MS = 1000, FORGERY_DEADLINE_MS = 300, LEFT_DEADLINE_MS = 30000;
constexpr uint32_t PAGE = 4096;
constexpr int SIGTRAP_ = 5, SIGKILL_ = 9, SIGSYS_ = 12, SIGSTOP_ = 17, SIGTSTP_ = 18, SIGCONT_ = 19, SIGCHLD_ = 20,
              SIGUSR1_ = 30, WNOHANG_ = 1;
constexpr int PT_TRACE_ME = 0, PT_CONTINUE = 7, PT_KILL = 8, PT_GETREGS = 33, PT_SETREGS = 34;
constexpr int USER_UID = 1000;
constexpr uint32_t RFPROC_ = 0x10, RFNOWAIT_ = 0x40;
constexpr uint32_t P_KERNPROC_ = 0x200;

// System-call numbers the fuzzer treats specially.
enum : int {
    S_SYSCALL = 0, S_QSYSCALL = 198,
    S_EXIT = 1, S_FORK = 2, S_KILL = 37, S_PTRACE = 26, S_REBOOT = 55, S_VFORK = 66, S_OSIGRETURN = 103,
    S_SETTIMEOFDAY = 122, S_ADJTIME = 140, S_OKILLPG = 146, S_SETSID = 147, S_DUP = 41, S_OSIGPROCMASK = 48,
    S_NTP_ADJTIME = 176, S_SYSCTL = 202, S_KT_FIRST = 210, S_KT_LAST = 219, S_CLOCK_SETTIME = 233,
    S_RFORK = 251, S_KLDUNLOAD = 305, S_SIGPROCMASK = 340, S_SIGRETURN = 344,
};

// Why a call is never made, or made only with some arguments pinned.
//  exit: would end the round early (no fault in that); the round's calls would be lost.
//  reboot: ends the machine. 210-219: the test kernel's own calls (its exit ends QEMU).
//  As root only: the clock setters (the clock of every other test), kldunload (unloading a
//  module the kernel needs is a privilege, not a fault), sysctl writes (kern.maxproc=0
//  would starve the rest of the run) and kill, killpg and ptrace outside the round's own
//  processes (root may kill or trace init, which would end the run).
bool never(int num, bool root) {
    if (num == S_EXIT || num == S_REBOOT || (num >= S_KT_FIRST && num <= S_KT_LAST)) return true;
    return root && (num == S_SETTIMEOFDAY || num == S_ADJTIME || num == S_NTP_ADJTIME || num == S_CLOCK_SETTIME ||
                    num == S_KLDUNLOAD);
}

// splitmix64: small and reproducible.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() >> 32) % n; }
};

// The scratch page pointers point into; buffers straddle the end of the program's data (the
// page after it is unmapped) and the start of its text (the page before it is).
alignas(4096) char scratch[PAGE];
extern "C" char _end[];
constexpr uint32_t TEXT_START = 0x08048000;
uint32_t data_end() { return (reinterpret_cast<uint32_t>(_end) + PAGE - 1) & ~(PAGE - 1); }
int fds[8];
int nfds;
uint32_t verbose;  // fuzz.verbose: 1 names each round, 2 each call too

constexpr uint32_t KERNEL_ADDRS[] = {0xc0000000, 0xc0100000, 0xc0400000, 0xfffff000, 0xfffffffc, 0xbfc00000};
constexpr uint32_t UNMAPPED[] = {0, 1, 0x1000, 0x40000000, 0xbf000000, 0x7ffff000};
constexpr uint32_t HUGE[] = {0x7fffffff, 0x80000000, 0xffffffff, 0x10000000, 0x7ffffffe, 0x100000, 65536, 65537};
constexpr uint32_t NEGATIVE[] = {0xffffffff, 0xfffffffe, 0x80000000, 0xffff8000, 0xffffff00};

template <size_t N>
uint32_t pick(Rng& r, const uint32_t (&a)[N]) {
    return a[r.below(N)];
}

// One argument word, from one of the edge classes.
uint32_t arg_word(Rng& r) {
    switch (r.below(10)) {
    case 0: case 1: return r.below(9);
    case 2: return nfds > 0 && r.below(4) != 0 ? static_cast<uint32_t>(fds[r.below(nfds)]) : r.below(64);
    case 3: return reinterpret_cast<uint32_t>(scratch + r.below(PAGE / 4) * 4);
    case 4: return (r.below(2) != 0 ? data_end() : TEXT_START) - 1 - r.below(64);  // straddles a mapping's end
    case 5: return pick(r, KERNEL_ADDRS) + r.below(16) * 4;
    case 6: return pick(r, UNMAPPED);
    case 7: return pick(r, HUGE);
    case 8: return pick(r, NEGATIVE);
    default: return static_cast<uint32_t>(r.next());
    }
}

// The scratch page holds records the calls read: words of the same classes, so a structure
// in it points at more edges (an iovec to a kernel address, a length of 2^31...).
void fill_scratch(Rng& r) {
    for (uint32_t i = 0; i < 64; i++) {
        uint32_t w = arg_word(r);
        memcpy(scratch + r.below(PAGE / 4) * 4, &w, 4);
    }
}

struct Mix {
    // The first `lead` calls come from `lead_calls`; the rest from [lo, hi] and [lo2, hi2].
    int lead;
    const int* lead_calls;
    int nlead;
    int lo, hi, lo2, hi2;
    bool vfork_child_runs;  // a vfork child goes on with the calls, on its parent's stack
    bool signals_as_left;   // no reset between calls: SIGSYS kills, masks stay as the calls set them
};

int pick_call(Rng& r, const Mix* mix, int i) {
    if (mix == nullptr) return static_cast<int>(r.below(r.below(16) == 0 ? PAST_TABLE : NSLOTS));
    if (i < mix->lead) return mix->lead_calls[r.below(static_cast<uint32_t>(mix->nlead))];
    int a = mix->hi - mix->lo + 1, b = mix->hi2 - mix->lo2 + 1;
    int k = static_cast<int>(r.below(static_cast<uint32_t>(a + b)));
    return k < a ? mix->lo + k : mix->lo2 + (k - a);
}

struct Result {
    uint32_t eax, edx;
};

// The call itself: eight words on the stack behind an empty return-address slot.
Result call8(uint32_t num, const uint32_t* a) {
    uint32_t eax = num, edx = 0;  // a call that sets no second result leaves it 0
    __asm__ volatile(
        "subl $36, %%esp\n\t"
        "movl 0(%%esi), %%ecx\n\tmovl %%ecx, 4(%%esp)\n\t"
        "movl 4(%%esi), %%ecx\n\tmovl %%ecx, 8(%%esp)\n\t"
        "movl 8(%%esi), %%ecx\n\tmovl %%ecx, 12(%%esp)\n\t"
        "movl 12(%%esi), %%ecx\n\tmovl %%ecx, 16(%%esp)\n\t"
        "movl 16(%%esi), %%ecx\n\tmovl %%ecx, 20(%%esp)\n\t"
        "movl 20(%%esi), %%ecx\n\tmovl %%ecx, 24(%%esp)\n\t"
        "movl 24(%%esi), %%ecx\n\tmovl %%ecx, 28(%%esp)\n\t"
        "movl 28(%%esi), %%ecx\n\tmovl %%ecx, 32(%%esp)\n\t"
        "int $0x80\n\t"
        "addl $36, %%esp"
        : "+a"(eax), "+d"(edx)
        : "S"(a)
        : "ecx", "cc", "memory");
    return {eax, edx};
}

// A new process from fork, vfork or rfork leaves at once: it borrows the round's stack (vfork)
// or would run a second copy of the round.
[[noreturn]] void leave_now() {
    for (;;) __asm__ volatile("pushl $0\n\tpushl $0\n\tint $0x80" : : "a"(S_EXIT) : "memory");
}

void on_alarm(int) {}

// Waits for the child pid asleep, not polling (a process woken every few milliseconds beside
// a running one is load of its own); past ms it is killed, with its process group. False
// when even SIGKILL does not end it. A child that traced itself to us stops for us at its
// next signal, which wait reports: we end it as its debugger.
bool reap_within(int pid, int ms) {
    for (int attempt = 0; attempt < 4; attempt++) {
        k_itimerval it = {{0, 0}, {ms / 1000, (ms % 1000) * 1000}}, off = {};
        (void)setitimer(ITIMER_REAL_, &it, nullptr);
        int status;
        int got = wait4(pid, &status, 0, nullptr);
        int error = errno;
        (void)setitimer(ITIMER_REAL_, &off, nullptr);
        if (got == pid && (status & 0xff) == 0x7f) {
            (void)syscall(S_PTRACE, PT_KILL, pid, nullptr, 0);
            continue;
        }
        if (got == pid || (got == -1 && error != EINTR_)) return true;
        (void)kill(-pid, SIGKILL_);
        (void)kill(pid, SIGKILL_);
        ms *= 3;
    }
    return false;
}

// Every call runs with the signals the round needs: SIGALRM, unblocked, interrupts a call
// that would sleep; SIGSYS is ignored, so an absent call is an error, not the round's end.
void reset_signals() {
    k_sigaction_io sa = {on_alarm, 0, {}};
    (void)sigaction(SIGALRM_, &sa, nullptr);
    k_sigaction_io ignore = {reinterpret_cast<void (*)(int)>(1), 0, {}};
    (void)sigaction(SIGSYS_, &ignore, nullptr);
    const uint32_t none[4] = {};
    (void)syscall(S_SIGPROCMASK, 3, none, nullptr);
    k_itimerval it = {{0, 0}, {0, 20000}};
    (void)setitimer(ITIMER_REAL_, &it, nullptr);
}

// Pins the arguments that would reach beyond the round as root (see never()).
void pin(int num, uint32_t* a, bool root, int self) {
    if (!root) return;
    if (num == S_KILL || num == S_OKILLPG) {
        const uint32_t own[] = {0, static_cast<uint32_t>(self), static_cast<uint32_t>(-self)};
        a[0] = own[a[0] % 3];
    }
    if (num == S_PTRACE) a[1] = static_cast<uint32_t>(self);
    if (num == S_SYSCTL) a[4] = 0;
}

// The round's own descriptors: the console ones closed (random bytes must not reach the
// console), a pipe, two local pairs and an event queue in their place.
void own_descriptors() {
    for (int fd = 0; fd < 3; fd++) close(fd);
    nfds = 0;
    int p[2];
    auto add = [](const int* two) {
        fds[nfds++] = two[0];
        fds[nfds++] = two[1];
    };
    if (make_pipe(p) == 0) add(p);
    for (int type = 1; type <= 2; type++)  // stream, datagram
        if (syscall(SYS_socketpair, 1, type, 0, p) == 0) add(p);
    int kq = syscall(SYS_kqueue);
    if (kq >= 0) fds[nfds++] = kq;
}

void say_call(int num, const uint32_t* a);

// The signal context the kernel built for a real signal: the shape a forgery starts from.
uint32_t context_template[324 / 4];
void capture_context(int, int, void* scp) { memcpy(context_template, scp, sizeof context_template); }

// The words of a context a forgery changes: gs (word 5), then the trap frame from word 6
// (fs, es, ds, ..., eip at 6 + 13, cs, eflags, esp, ss).
constexpr uint32_t SELECTORS[] = {0, 3, 0x8, 0x10, 0x13, 0x1234, 0xffff, 0x7, 0x1f, 0x2f, 0x27};
constexpr uint32_t FLAGS[] = {0x2, 0x202, 0x3202, 0x20202, 0x40202, 0x100, 0x200302, 0xffffffff};
constexpr int TF_FS = 6, TF_EIP = 6 + 13, TF_CS = 6 + 14, TF_EFLAGS = 6 + 15, TF_ESP = 6 + 16, TF_SS = 6 + 17;

uint32_t forged_word(Rng& r, int word, bool selectors) {
    if (word == TF_EFLAGS) return pick(r, FLAGS);
    if ((word == 5 || (word >= TF_FS && word < TF_FS + 3) || word == TF_CS || word == TF_SS) && selectors)
        return pick(r, SELECTORS);
    return arg_word(r);
}

// Forges 1 to 3 words of a context and returns through it, in a process of its own.
[[noreturn]] void forged_sigreturn(Rng& r, bool selectors) {
    uint32_t ctx[324 / 4];
    memcpy(ctx, context_template, sizeof ctx);
    for (uint32_t n = 1 + r.below(3); n > 0; n--) {
        int word = static_cast<int>(5 + r.below(19));
        if (!selectors && (word == 5 || (word >= TF_FS && word < TF_FS + 3) || word == TF_CS || word == TF_SS))
            continue;
        ctx[word] = forged_word(r, word, selectors);
    }
    if (verbose >= 2) {
        ut_print("context ");
        say_call(S_SIGRETURN, ctx + 5);
        say_call(S_SIGRETURN, ctx + 13);
        say_call(S_SIGRETURN, ctx + 21);
    }
    if (r.below(4) == 0) {  // the old form: its own layout, marked by the magic
        uint32_t o[21] = {0, 0, ctx[TF_ESP], ctx[6 + 5], 0, ctx[TF_EIP], ctx[TF_EFLAGS], ctx[7], ctx[8],
                          ctx[TF_CS], ctx[TF_SS], ctx[9], ctx[10], ctx[13], ctx[14], ctx[15], ctx[16],
                          ctx[5], ctx[6], 0x1d516, 0};
        (void)syscall(S_OSIGRETURN, o);
    } else {
        (void)syscall(S_SIGRETURN, ctx);
    }
    leave_now();
}

// A child stops for its debugger, which sets forged registers and lets it run.
void forged_registers(Rng& r, bool selectors) {
    int pid = fork();
    if (pid == 0) {
        if (syscall(S_PTRACE, PT_TRACE_ME, 0, nullptr, 0) == 0) (void)kill(getpid(), SIGSTOP_);
        leave_now();
    }
    if (pid < 0) return;
    int status;
    if (wait4(pid, &status, 0, nullptr) == pid && (status & 0xff) == 0x7f) {
        uint32_t regs[19];
        if (syscall(S_PTRACE, PT_GETREGS, pid, regs, 0) == 0) {
            for (uint32_t n = 1 + r.below(3); n > 0; n--) {
                int word = static_cast<int>(r.below(19));  // fs es ds ... eip(13) cs eflags esp ss gs
                bool sel = word <= 2 || word == 14 || word == 17 || word == 18;
                if (sel && !selectors) continue;
                regs[word] = word == 15 ? pick(r, FLAGS) : sel ? pick(r, SELECTORS) : arg_word(r);
            }
            if (verbose >= 2) {
                ut_print("registers ");
                say_call(S_PTRACE, regs + 11);  // eax trapno err eip cs eflags esp ss
                say_call(S_PTRACE, regs);  // fs es ds edi esi ebp isp ebx
            }
            (void)syscall(S_PTRACE, PT_SETREGS, pid, regs, 0);
        }
        (void)syscall(S_PTRACE, PT_CONTINUE, pid, reinterpret_cast<void*>(1), 0);
    }
    (void)reap_within(pid, FORGERY_DEADLINE_MS);  // it runs to its end alone, or is ended
}

// A child handed to init (rfork RFNOWAIT) asks to be traced and takes a signal from itself and
// one from the round; the round does not wait for it.
constexpr uint32_t INIT_CHILD_SIGNALS[] = {SIGSTOP_, SIGTSTP_, SIGTRAP_, SIGUSR1_, SIGCONT_, SIGCHLD_};

void init_child_traced(Rng& r) {
    uint32_t own = pick(r, INIT_CHILD_SIGNALS), from_round = pick(r, INIT_CHILD_SIGNALS);
    int pid = syscall(S_RFORK, RFPROC_ | RFNOWAIT_);
    if (pid == 0) {
        (void)syscall(S_PTRACE, PT_TRACE_ME, 0, nullptr, 0);
        (void)kill(getpid(), static_cast<int>(own));
        leave_now();
    }
    if (pid > 0) (void)kill(pid, static_cast<int>(from_round));
}

void say(const char* what, uint64_t n);

// One call as "call N(a, b, ...)" in hexadecimal, printed before it is made.
void say_call(int num, const uint32_t* a) {
    char line[128] = "call ";
    int at = 5 + utoa(static_cast<unsigned>(num), line + 5);
    line[at++] = '(';
    for (int i = 0; i < 8; i++) {
        for (int sh = 28; sh >= 0; sh -= 4) line[at++] = "0123456789abcdef"[(a[i] >> sh) & 15];
        line[at++] = i == 7 ? ')' : ' ';
    }
    line[at++] = '\n';
    line[at] = '\0';
    ut_print(line);
}

struct Round {
    uint64_t seed;
    bool root;
    const Mix* mix;
    bool selectors;  // forge segment selectors too
    bool init_child;  // a child handed to init traces itself (see init_child_traced)
};

[[noreturn]] void run_round(const Round& rd) {
    Rng r{rd.seed};
    (void)syscall(S_SETSID);
    if (!rd.root && (syscall(SYS_setgid, USER_UID) != 0 || syscall(SYS_setuid, USER_UID) != 0)) _exit(100);
    own_descriptors();
    int self = getpid();
    int init_child_at = rd.init_child ? static_cast<int>(r.below(CALLS_PER_ROUND)) : -1;
    for (int i = 0; i < CALLS_PER_ROUND; i++) {
        if (i == init_child_at) init_child_traced(r);
        if (rd.mix == nullptr && r.below(40) == 0) {
            int pid = fork();
            if (pid == 0) forged_sigreturn(r, rd.selectors);
            if (pid > 0) (void)reap_within(pid, FORGERY_DEADLINE_MS);
            continue;
        }
        if (rd.mix == nullptr && r.below(40) == 0) {
            forged_registers(r, rd.selectors);
            continue;
        }
        int num = pick_call(r, rd.mix, i);
        uint32_t a[8];
        for (uint32_t& w : a) w = arg_word(r);
        fill_scratch(r);
        // Calls 0 and 198 make the call their first word names, with the arguments after it
        // (198 takes the number as a 64-bit word): the same rules hold for that call.
        int shift = num == S_SYSCALL ? 1 : num == S_QSYSCALL ? 2 : 0;
        int code = shift != 0 ? static_cast<int>(a[0]) : num;
        if (never(code, rd.root)) continue;
        pin(code, a + shift, rd.root, self);
        if (verbose >= 2) say_call(num, a);
        if (rd.mix == nullptr || !rd.mix->signals_as_left) reset_signals();
        Result res = call8(static_cast<uint32_t>(num), a);
        if (num == S_FORK || num == S_VFORK || num == S_RFORK) {
            if (res.eax == 0 && res.edx == 1 && !(num == S_VFORK && rd.mix != nullptr && rd.mix->vfork_child_runs))
                leave_now();
            // One process runs at a time: the round waits for what it forked.
            if (res.edx == 0 && static_cast<int>(res.eax) > 0) (void)reap_within(static_cast<int>(res.eax), FORGERY_DEADLINE_MS);
        }
    }
    // Whatever the calls forked: reaped here, not left to init.
    while (wait4(-1, nullptr, WNOHANG_, nullptr) > 0) {}
    _exit(0);
}

// Processes beside init, the kernel's and the sweep: a round's, still there.
int others(int self) {
    size_t n;
    const uint8_t* recs = proc_list::table(&n);
    int left = 0;
    for (size_t i = 0; recs != nullptr && i < n; i++) {
        const uint8_t* r = recs + i * proc_list::RECORD;
        uint32_t pid = proc_list::word(r, proc_list::PID);
        if (pid > 1 && pid != static_cast<uint32_t>(self) && !(proc_list::word(r, proc_list::FLAG) & P_KERNPROC_))
            left++;
    }
    return left;
}

// A copy of the round, made when call 0 or 198 names fork, runs the round's calls too and
// may leave its session with setsid; a round traced by such a copy comes back to the sweep
// as a zombie once the copy is gone. The sweep ends and reaps them all: what is left after
// the deadline is a process SIGKILL does not end, or a zombie no one can reap.
bool round_left_nothing() {
    int self = getpid();
    for (int ms = 0; ms < LEFT_DEADLINE_MS; ms += 10) {
        (void)kill(-1, SIGKILL_);
        while (wait4(-1, nullptr, WNOHANG_, nullptr) > 0) {}
        if (others(self) == 0) return true;
        sleep_ms(10);
    }
    return false;
}

// Runs a round in a child and waits for its end. False when even SIGKILL does not end it or
// a process it left (a wedge), or no process could be made for it.
bool round_ends(const Round& rd) {
    int pid = fork();
    if (pid == 0) run_round(rd);
    if (pid < 0) {
        say("sysfuzz: no process for the round, errno ", static_cast<uint64_t>(errno));
        proc_list::print("sysfuzz: process");
        return false;
    }
    bool ended = reap_within(pid, ROUND_DEADLINE_MS) && kill(pid, 0) == -1;
    return round_left_nothing() && ended;
}

void say(const char* what, uint64_t n) {
    char num[12];
    utoa(static_cast<unsigned>(n), num);
    ut_print(what);
    ut_print(num);
    ut_print("\n");
}

// A whole-machine hang once: session and process-group changes, dup, vfork and the old mask
// early, then module, aio and thread calls and numbers past the table.
constexpr int HANG_LEAD[] = {S_SETSID, S_DUP, S_VFORK, S_OSIGPROCMASK};
constexpr Mix HANG_MIX = {12, HANG_LEAD, 4, 300, 325, 400, 600, false, false};
constexpr Mix HANG_MIX_VFORK = {12, HANG_LEAD, 4, 300, 325, 400, 600, true, true};

// Rounds round.seed to round.seed + count - 1.
struct Fixed {
    const char* what;
    Round round;
    int count;
} const FIXED[] = {
    {"setsid/dup/vfork/osigprocmask then 300-325 and 400-600, root", {113000, true, &HANG_MIX, false}, 16},
    {"setsid/dup/vfork/osigprocmask then 300-325 and 400-600, uid 1000", {113000, false, &HANG_MIX, false}, 16},
    {"the same with the vfork child going on, root", {113000, true, &HANG_MIX_VFORK, false}, 16},
    {"the same with the vfork child going on, uid 1000", {113000, false, &HANG_MIX_VFORK, false}, 16},
    // The round traces itself to the sweep and stops at its next signal; once taken for
    // ended, such rounds filled the process table.
    {"a round that traces itself to the sweep is ended", {9209, false, nullptr, false}, 1},
    // After a fork, a read served from the copy shared with the child left the first
    // object's placeholder page busy; the next write to the page waited on it for ever.
    {"a read from a shared copy, then a write, goes through", {823, true, nullptr, false}, 1},
    // Call 198 naming fork copies the round; the copy leaves the session with setsid and
    // sleeps in the old sigsuspend with the alarm masked, where only SIGKILL reaches it.
    {"a copy of the round that left its session is ended", {2562, false, nullptr, false}, 1},
};

}  // namespace

extern "C" int main() {
    k_sigaction_io alarm = {on_alarm, 0, {}};
    (void)sigaction(SIGALRM_, &alarm, nullptr);
    k_sigaction_io sa = {reinterpret_cast<void (*)(int)>(capture_context), 0, {}};
    (void)sigaction(SIGUSR1_, &sa, nullptr);
    (void)kill(getpid(), SIGUSR1_);
    ut_check(context_template[6 + 14] != 0, "a real signal context to forge from");
    for (const Fixed& f : FIXED) {
        for (int s = 0; s < f.count; s++) {
            Round rd = f.round;
            rd.seed = f.round.seed + static_cast<uint64_t>(s);
            if (!round_ends(rd)) {
                ut_check(false, f.what);
                ut_done();
            }
        }
        ut_check(true, f.what);
    }
    uint64_t seed = env_number("fuzz.seed", 1);
    verbose = static_cast<uint32_t>(env_number("fuzz.verbose", 0));
    auto calls = static_cast<uint32_t>(env_number("fuzz.calls", DEFAULT_CALLS));
    bool user_only = env_number("fuzz.user_only", 0) != 0;
    uint32_t rounds = (calls + CALLS_PER_ROUND - 1) / CALLS_PER_ROUND;
    for (uint32_t i = 0; i < rounds; i++) {
        // Half the rounds forge selectors too.
        Round rd = {seed + i, !user_only && (i & 1) == 0, nullptr, i % 4 >= 2, true};
        if (verbose >= 1) say("sysfuzz: round ", rd.seed);
        if (!round_ends(rd)) {
            say("FAIL sysfuzz: a round that SIGKILL did not end, seed ", rd.seed);
            proc_list::print("sysfuzz: process");
            ut_check(false, "every round ends");
            ut_done();
        }
    }
    say("sysfuzz: rounds run: ", rounds);
    ut_check(true, "the sweep ran every round to its end");
    ut_done();
}
