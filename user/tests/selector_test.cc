// Bad segment selectors that a user process hands the kernel for its own return to user mode:
// forged contexts for sigreturn and osigreturn (called directly, and through the trampoline
// after a handler changed its context) and ptrace register sets. Each selector register in
// turn holds 0x1234; the process must end by its own SIGBUS, never take the kernel down.
// Runs as uid 1000; init starts it as root.
#include "proc_calls.h"
#include "utest.h"

extern "C" int ptrace(int req, int pid, void* addr, int data);

namespace {

using namespace uproc;

constexpr int SIGBUS_ = 10;
constexpr uint32_t BAD_SEL = 0x1234;
constexpr int UNPRIVILEGED = 1000;
constexpr int PT_TRACE_ME = 0, PT_CONTINUE = 7, PT_GETREGS = 33, PT_SETREGS = 34;
constexpr uint32_t OSIGCONTEXT_MAGIC = 0x1d516;

// The trap frame's words as sigreturn and ptrace lay them out.
enum Word : int { FS, ES, DS, EDI, ESI, EBP, ISP, EBX, EDX, ECX, EAX, TRAPNO, ERR, EIP, CS, EFLAGS, ESP, SS, GS };

struct sigcontext {
    uint32_t mask[4];
    int32_t onstack;
    uint32_t gs;
    uint32_t tf[18];
    uint8_t pad1[184];
    uint32_t stack[3];
    uint8_t pad2[32];
};
static_assert(sizeof(sigcontext) == 324);

struct osigcontext {
    int32_t onstack;
    uint32_t mask, esp, ebp, isp, eip, eflags, es, ds, cs, ss, edi, esi, ebx, edx, ecx, eax, gs, fs, trapno,
        err;
};
static_assert(sizeof(osigcontext) == 84);

// Where each selector lives in the old context.
uint32_t* old_slot(osigcontext& c, Word w) {
    switch (w) {
    case FS: return &c.fs;
    case ES: return &c.es;
    case DS: return &c.ds;
    case SS: return &c.ss;
    default: return &c.gs;
    }
}
uint32_t* new_slot(sigcontext& c, Word w) { return w == GS ? &c.gs : &c.tf[w]; }

struct selectors {
    uint32_t cs, ds, ss, eflags;
};
selectors mine() {
    selectors s;
    __asm__ volatile("movl %%cs, %0\n\tmovl %%ds, %1\n\tmovl %%ss, %2\n\tpushfl\n\tpopl %3"
                     : "=r"(s.cs), "=r"(s.ds), "=r"(s.ss), "=r"(s.eflags));
    return s;
}

alignas(16) uint8_t landing_stack[4096];
[[noreturn]] void landed() { _exit(0); }

// A context that resumes at landed() on its own stack with every selector sound but one.
sigcontext forged(Word bad) {
    selectors s = mine();
    sigcontext c{};
    c.gs = s.ds;
    c.tf[FS] = c.tf[ES] = c.tf[DS] = s.ds;
    c.tf[SS] = s.ss;
    c.tf[CS] = s.cs;
    c.tf[EFLAGS] = s.eflags;
    c.tf[EIP] = reinterpret_cast<uint32_t>(&landed);
    c.tf[ESP] = reinterpret_cast<uint32_t>(landing_stack + sizeof landing_stack - 16);
    *new_slot(c, bad) = BAD_SEL;
    return c;
}

osigcontext forged_old(Word bad) {
    sigcontext n = forged(GS);
    osigcontext c{};
    c.esp = n.tf[ESP];
    c.eip = n.tf[EIP];
    c.eflags = n.tf[EFLAGS];
    c.cs = n.tf[CS];
    c.ss = n.tf[SS];
    c.es = c.ds = c.fs = c.gs = n.tf[DS];
    *old_slot(c, bad) = BAD_SEL;
    return c;
}

int direct_new(Word w) {
    sigcontext c = forged(w);
    return syscall(SYS_sigreturn, &c);
}
int direct_old(Word w) {
    osigcontext c = forged_old(w);
    return syscall(SYS_osigreturn, &c);
}
// The old context through the new call, recognised by its mark.
int direct_marked(Word w) {
    osigcontext c = forged_old(w);
    c.trapno = OSIGCONTEXT_MAGIC;
    return syscall(SYS_sigreturn, &c);
}

// Through a handler that corrupts the context it returns through.
volatile Word corrupt;
void new_handler(int, int, sigcontext* c) { *new_slot(*c, corrupt) = BAD_SEL; }
void old_handler(int, int, osigcontext* c) { *old_slot(*c, corrupt) = BAD_SEL; }

int via_handler(Word w, bool old) {
    corrupt = w;
    if (old) {
        struct {
            void* handler;
            uint32_t mask;
            int flags;
        } act{reinterpret_cast<void*>(old_handler), 0, 0};
        syscall(SYS_osigaction, SIGUSR1, &act, nullptr);
    } else {
        on_signal(SIGUSR1, reinterpret_cast<void (*)(int)>(new_handler));
    }
    return kill(getpid(), SIGUSR1);
}
int trampoline_new(Word w) { return via_handler(w, false); }
int trampoline_old(Word w) { return via_handler(w, true); }

// A debugger sets the register; the traced child runs on with it.
int debugged(Word w) {
    int pid = fork();
    if (pid == 0) {
        ptrace(PT_TRACE_ME, 0, nullptr, 0);
        kill(getpid(), SIGSTOP);
        _exit(0);
    }
    int st = reap(pid, WUNTRACED);
    uint32_t regs[19];
    if (!stopped(st) || ptrace(PT_GETREGS, pid, regs, 0) != 0) return -1;
    regs[w] = BAD_SEL;
    int set = ptrace(PT_SETREGS, pid, regs, 0);
    ptrace(PT_CONTINUE, pid, reinterpret_cast<void*>(1), 0);
    st = reap(pid, WUNTRACED);
    // A traced child stops at its signal first; let it take the signal's default action.
    if (stopped(st)) {
        ptrace(PT_CONTINUE, pid, reinterpret_cast<void*>(1), stop_signal(st));
        st = reap(pid);
    }
    _exit(set == 0 && signaled(st) && term_signal(st) == SIGBUS_ ? 0 : 1);
}

struct way {
    const char* name;
    int (*run)(Word);
};
const way ways[] = {
    {"sigreturn", direct_new},       {"osigreturn", direct_old},         {"sigreturn (old context)", direct_marked},
    {"the trampoline", trampoline_new}, {"the old trampoline", trampoline_old}, {"ptrace", debugged},
};
struct reg {
    const char* name;
    Word word;
    bool kernel_loads;  // sigreturn never loads gs itself: the trampoline does
};
const reg regs[] = {{"fs", FS, true}, {"ds", DS, true}, {"es", ES, true}, {"ss", SS, true}, {"gs", GS, false}};

bool direct(const way& w) { return w.run == direct_new || w.run == direct_old || w.run == direct_marked; }

void check_case(const way& w, const reg& r) {
    int pid = fork();
    if (pid == 0) _exit(w.run(r.word) == 0 ? 100 : 101);
    int st = reap(pid);
    char what[96];
    const char* parts[] = {r.name, " = 0x1234 through ", w.name};
    char* p = what;
    for (const char* part : parts) {
        size_t n = strlen(part);
        memcpy(p, part, n);
        p += n;
    }
    *p = '\0';
    if (w.run == debugged) {
        ut_check(exited(st) && exit_value(st) == 0, what);
    } else if (direct(w) && !r.kernel_loads) {
        // Left as it was: the call resumes at the context's eip, which exits 0.
        ut_check(exited(st) && exit_value(st) == 0, what);
    } else {
        ut_check(signaled(st) && term_signal(st) == SIGBUS_, what);
    }
}

}  // namespace

extern "C" int main() {
    ut_check(syscall(SYS_setuid, UNPRIVILEGED) == 0, "runs as uid 1000");
    for (const way& w : ways)
        for (const reg& r : regs) check_case(w, r);
    ut_done();
}
