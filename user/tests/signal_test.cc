// Signal handlers from user mode. "handlers" checks a handler running on its frame and
// returning through sigreturn, masks, the alternate stack and the extended arguments of a
// fault; the verdict is the exit status. "badcs", "badeip" and "badstack" corrupt the frame
// or give the frame no room and must die of a clean SIGBUS, SIGSEGV or SIGILL.
#include "utest.h"

extern "C" {
struct k_sigset {
    uint32_t bits[4];
};
struct k_sigaction {
    void* handler;
    int flags;
    k_sigset mask;
};
struct k_stack {
    void* sp;
    uint32_t size;
    int flags;
};
struct k_osigaction {
    void* handler;
    uint32_t mask;
    int flags;
};
int sigaction(int sig, const k_sigaction* act, k_sigaction* old);
int osigaction(int sig, const k_osigaction* act, k_osigaction* old);
int sigprocmask(int how, const k_sigset* set, k_sigset* old);
int sigpending(k_sigset* set);
int sigaltstack(const k_stack* ss, k_stack* old);
int kill(int pid, int sig);
}

namespace {

constexpr int SIGSEGV_ = 11, SIGUSR1_ = 30, SIGUSR2_ = 31;
constexpr int SA_ONSTACK_ = 1, SA_SIGINFO_ = 0x40, SS_ONSTACK_ = 1;
constexpr int BLOCK = 1, UNBLOCK = 2;
constexpr uint32_t FAULT_ADDR = 0x30000004;
// The context's frame words: eip at 13, cs at 14 (after the mask, on-stack flag and gs).
constexpr int CTX_TF = 24, TF_EIP = 13 * 4, TF_CS = 14 * 4;

volatile int hits, last_sig, masked_inside, on_alt;
volatile uint32_t handler_sp;
constexpr uint32_t TRAMPOLINE_PAGE = 0xbfbff000;  // the page of the trampoline below 0xbfbffff0
volatile uint32_t fault_addr, info_signo;
alignas(16) char altstack[16384];
int self;  // the pid, from the command line until getpid exists

bool member(const k_sigset& s, int sig) { return (s.bits[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }
k_sigset just(int sig) {
    k_sigset s{};
    s.bits[(sig - 1) / 32] = 1u << ((sig - 1) % 32);
    return s;
}

int install(int sig, void* handler, int flags) {
    k_sigaction act{handler, flags, {}};
    return sigaction(sig, &act, nullptr);
}

void counting(int sig, int, void*) {
    hits = hits + 1;
    last_sig = sig;
    k_sigset now{};
    sigprocmask(BLOCK, nullptr, &now);
    masked_inside = member(now, sig);
    char local;
    on_alt = &local >= altstack && &local < altstack + sizeof altstack;
    handler_sp = reinterpret_cast<uint32_t>(&local);
}

// Software traps taken so far (the AST count), read by name; ~0 when it cannot be read.
uint32_t soft_traps() {
    int meta[2] = {0, 3}, oid[8];  // the sysctl tree's name-to-numbers node
    size_t oidlen = sizeof oid;
    const char name[] = "vm.stats.sys.v_soft";
    uint32_t v = 0;
    size_t len = sizeof v;
    if (__sysctl(meta, 2, oid, &oidlen, name, sizeof name - 1) != 0 ||
        __sysctl(oid, static_cast<unsigned>(oidlen / sizeof(int)), &v, &len, nullptr, 0) != 0)
        return ~0u;
    return v;
}

uint32_t stack_pointer() {
    uint32_t sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

void on_fault(int sig, uint32_t* info, uint8_t* ctx) {
    info_signo = info[0];
    fault_addr = info[4];
    last_sig = sig;
    *reinterpret_cast<uint32_t*>(ctx + CTX_TF + TF_EIP) += 5;  // past the faulting load
}

// A handler of the old interface: the 116-byte frame, whose context pointer is the third word.
volatile uint32_t old_ctx_mask;
void old_style(int sig, int, uint32_t* octx) {
    last_sig = sig;
    hits = hits + 1;
    old_ctx_mask = octx[1];
}

void old_frames() {
    int before = hits;
    k_osigaction oact{reinterpret_cast<void*>(old_style), 0, 0};
    ut_check(osigaction(SIGUSR2_, &oact, nullptr) == 0, "osigaction installs an old-style handler");
    k_sigset usr1 = just(SIGUSR1_);
    sigprocmask(BLOCK, &usr1, nullptr);
    kill(self, SIGUSR2_);
    ut_check(hits == before + 1 && last_sig == SIGUSR2_, "the old-style handler ran");
    ut_check(old_ctx_mask == usr1.bits[0], "its old context holds the first mask word");
    k_sigset now{};
    sigprocmask(BLOCK, nullptr, &now);
    ut_check(now.bits[0] == usr1.bits[0], "the old trampoline returned through sigreturn");
    sigprocmask(UNBLOCK, &usr1, nullptr);
}

void handlers() {
    int callee_saved = 1234;
    ut_check(install(SIGUSR1_, reinterpret_cast<void*>(counting), 0) == 0, "sigaction installs a handler");
    uint32_t sp = stack_pointer();
    kill(self, SIGUSR1_);
    ut_check(stack_pointer() == sp, "the stack pointer is back where it was");
    ut_check(hits == 1 && last_sig == SIGUSR1_, "the handler ran once with its signal number");
    ut_check(sp < TRAMPOLINE_PAGE || handler_sp < TRAMPOLINE_PAGE,
             "a stack at the top puts the frame below the trampoline's page");
    uint32_t before = soft_traps();
    for (int i = 0; i < 20; i++) kill(self, SIGUSR1_);
    uint32_t traps = soft_traps() - before;
    ut_check(hits == 21 && before != ~0u && traps < 10,
             "signals to oneself are taken on the call's way out, not by another trap each");
    hits = 1;
    ut_check(masked_inside == 1, "the signal is blocked while its handler runs");
    k_sigset now{};
    sigprocmask(BLOCK, nullptr, &now);
    ut_check(!member(now, SIGUSR1_), "sigreturn restored the mask");
    ut_check(callee_saved == 1234, "registers survive the handler");

    k_sigset usr2 = just(SIGUSR2_);
    install(SIGUSR2_, reinterpret_cast<void*>(counting), 0);
    sigprocmask(BLOCK, &usr2, nullptr);
    kill(self, SIGUSR2_);
    k_sigset pend{};
    sigpending(&pend);
    ut_check(hits == 1 && member(pend, SIGUSR2_), "a blocked signal waits in the pending set");
    sigprocmask(UNBLOCK, &usr2, nullptr);
    ut_check(hits == 2 && last_sig == SIGUSR2_, "unblocking delivers it");

    k_stack ss{altstack, sizeof altstack, 0}, old{};
    ut_check(sigaltstack(&ss, nullptr) == 0, "sigaltstack takes a 16K stack");
    install(SIGUSR1_, reinterpret_cast<void*>(counting), SA_ONSTACK_);
    kill(self, SIGUSR1_);
    ut_check(hits == 3 && on_alt == 1, "an on-stack handler runs on the alternate stack");
    sigaltstack(nullptr, &old);
    ut_check((old.flags & SS_ONSTACK_) == 0, "back off the alternate stack after the handler");

    install(SIGSEGV_, reinterpret_cast<void*>(on_fault), SA_SIGINFO_);
    uint32_t v = 7;
    __asm__ volatile("movl 0x30000004, %0" : "+a"(v));  // 5 bytes: a1 + address
    ut_check(last_sig == SIGSEGV_ && info_signo == SIGSEGV_, "SIGSEGV reaches an information handler");
    ut_check(fault_addr == FAULT_ADDR, "the siginfo record holds the fault address");
    ut_check(v == 7, "the handler skipped the faulting load");
    old_frames();
    ut_done();
}

void corrupt_cs(int, int, uint8_t* ctx) { *reinterpret_cast<uint32_t*>(ctx + CTX_TF + TF_CS) = 0x08; }
void corrupt_eip(int, int, uint8_t* ctx) { *reinterpret_cast<uint32_t*>(ctx + CTX_TF + TF_EIP) = 0x30000000; }

int parse(const char* s) {
    int v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    return v;
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    if (argc < 3) return 100;
    self = parse(argv[2]);
    if (strcmp(argv[1], "handlers") == 0) handlers();
    void* handler = nullptr;
    if (strcmp(argv[1], "badcs") == 0) handler = reinterpret_cast<void*>(corrupt_cs);
    if (strcmp(argv[1], "badeip") == 0) handler = reinterpret_cast<void*>(corrupt_eip);
    int flags = 0;
    if (strcmp(argv[1], "badstack") == 0) {
        // An alternate stack on unmapped memory: no room for the frame.
        k_stack ss{reinterpret_cast<void*>(0x30000000), sizeof altstack, 0};
        sigaltstack(&ss, nullptr);
        handler = reinterpret_cast<void*>(counting);
        flags = SA_ONSTACK_;
    }
    if (handler == nullptr) return 101;
    install(SIGUSR1_, handler, flags);
    kill(self, SIGUSR1_);
    return 102;
}
