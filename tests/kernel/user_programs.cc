// User programs in the running kernel: system-call entry through int 0x80 and the call
// gate, the indirect calls, results and errors, restarts, the copy routines' EFAULT, user
// faults reaching the signal stand-in, the rate limit on their reports, and the null call's
// cost. The programs' test calls sit in loadable-call slots while the scenarios run.
#include "i386/base/md_proc.h"
#include "i386/base/segments.h"
#include "i386/base/user.h"
#include "i386/bios/tss_ext.h"
#include "i386/clock/clock.h"
#include "i386/trap/trap.h"
#include "kern/cred/ucred.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/support/log.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysent.h"
#include "kern/time/kern_time.h"
#include "ktest.h"
#include "user_run.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"


namespace rk {

namespace {

using ktest::KT_AST;
using ktest::KT_COPY;
using ktest::KT_ECHO;
using ktest::KT_PRINT;
using ktest::KT_RESTART;
enum : uint32_t { KT_COPYIN, KT_COPYOUT, KT_FUBYTE, KT_SUBYTE, KT_COPYINSTR, KT_FAULTQ, KT_COPYIN_SPAN };


// (operation, address, length): the routine's own result. The kernel side of a copy is 512
// bytes; copyout sends "a string" and letters after its NUL. For KT_COPYIN_SPAN the result is copyin's
// in the high half and, in the low half, how many leading bytes of the zeroed kernel buffer it
// filled (0xffff when it wrote anything after them): what a copy cut short by a fault kept.
int kt_copy(proc* p, void* uap) {
    auto* a = static_cast<uint32_t*>(uap);
    static char kbuf[512] = "a string", in[512];
    for (size_t i = 9; i < sizeof kbuf; i++) kbuf[i] = static_cast<char>('A' + i % 26);
    void* u = reinterpret_cast<void*>(a[1]);
    size_t len = min<size_t>(a[2], sizeof in);
    int r = EINVAL;
    switch (a[0]) {
    case KT_COPYIN: r = copyin(u, in, len); break;
    case KT_COPYOUT: r = copyout(kbuf, u, len); break;
    case KT_FUBYTE: r = fubyte(u); break;
    case KT_SUBYTE: r = subyte(u, 'a'); break;
    case KT_COPYINSTR: r = copyinstr(u, in, len, nullptr); break;
    case KT_FAULTQ: r = vm_fault_quick(u, VM_PROT_READ | VM_PROT_WRITE); break;
    case KT_COPYIN_SPAN: {
        memset(in, 0, sizeof in);
        r = copyin(u, in, len) << 16;
        size_t n = 0;
        while (n < len && in[n] != 0) n++;
        for (size_t i = n; i < sizeof in; i++)
            if (in[i] != 0) n = 0xffff;
        r |= static_cast<int>(n);
        break;
    }
    }
    p->p_retval[0] = r;
    return 0;
}

int kt_echo(proc* p, void* uap) {
    auto* a = static_cast<int32_t*>(uap);
    if (a[2] != 0) return a[2];
    p->p_retval[0] = a[0];
    p->p_retval[1] = a[1];
    return 0;
}

int kt_restart(proc* p, void*) {
    static int runs;
    if (++runs == 1) return ERESTART;
    p->p_retval[0] = runs;
    runs = 0;
    return 0;
}

int kt_ast(proc*, void*) {
    astpending = astpending | AST_PENDING;
    return 0;
}

const ktest::user_image syscall_test = {"syscall_test"};
const ktest::user_image fault_test = {"fault_test"};

ktest::user_outcome run_fault(const char* how) {
    const char* argv[] = {"fault_test", how};
    return ktest::user_run(fault_test, argv, 2);
}

}  // namespace

ktest::TestCalls::TestCalls() {
    const sysent_entry calls[N] = {{3, kt_echo}, {2, ktest::kt_print}, {3, kt_copy}, {3, kt_echo}, {0, kt_restart}, {0, kt_ast}};
    for (int i = 0; i < N; i++) {
        saved[i] = sysent[slots[i]];
        sysent[slots[i]] = calls[i];
    }
}

ktest::TestCalls::~TestCalls() {
    for (int i = 0; i < N; i++) sysent[slots[i]] = saved[i];
}

KSCENARIO(user_syscalls, STARTUP_ROOT_FDTAB) {
    ktest::TestCalls calls;
    u_int before = cnt.v_syscall, soft_before = cnt.v_soft;
    const char* argv[] = {"syscall_test"};
    ktest::user_outcome o = ktest::user_run(syscall_test, argv, 1);
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the system-call program passed every check");
    KCHECK(cnt.v_syscall - before > 20, "both entries count the calls");
    // The scheduler's round-robin requests add their own.
    KCHECK(cnt.v_soft - soft_before >= 2, "each requested AST was taken on the way to user mode");
    // A clock tick after the program's exit may ask for a reschedule here, where no return to
    // user mode takes it; what must not stay is a bare request like the program's own.
    KCHECK_EQ(astpending & (AST_PENDING | AST_RESCHED), astpending & AST_RESCHED ? AST_PENDING | AST_RESCHED : 0,
              "and no AST is left pending but the scheduler's");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
}

KSCENARIO(user_faults, STARTUP_ROOT_FDTAB) {
    ktest::TestCalls calls;
    // As if the log daemon read the log: the reports go to the message buffer, where the
    // checks count them.
    int saved_log_open = log_open;
    log_open = 1;
    const struct {
        const char* how;
        int sig;
        u_long code;
        uint32_t err;  // the fault address for page faults
        const char* what;
        bool trap = true;  // raised by a trap (with its code), not posted by a call
    } cases[] = {
        {"kernel", SIGSEGV, T_PAGEFLT, 0xc0100000, "a read of a kernel address: SIGSEGV, the address in err"},
        {"unmapped", SIGSEGV, T_PAGEFLT, 0x30000004, "a read of an unmapped page: SIGSEGV, the address in err"},
        {"divide", SIGFPE, FPE_INTDIV_TRAP, 0, "a divide error: SIGFPE with the divide code"},
        {"breakpoint", SIGTRAP, 0, 0, "a breakpoint instruction: SIGTRAP"},
        {"illegal", SIGILL, ILL_PRIVIN_FAULT, 0, "an invalid opcode: SIGILL"},
        {"privileged", SIGBUS, T_RESERVED, 0, "a privileged instruction's protection fault: SIGBUS, code 29 + err"},
        {"nosys", SIGSYS, 0, 0, "an empty system-call slot: SIGSYS", false},
    };
    for (const auto& c : cases) {
        ktest::user_outcome o = run_fault(c.how);
        bool ok = o.wstatus == w_exitcode(0, c.sig) && (!c.trap || (o.sig == c.sig && o.code == c.code)) &&
                  (c.err == 0 || o.tf_err == c.err);
        if (!ok) printf("  status 0x%x sig %d code %u err 0x%x\n", o.wstatus, o.sig, o.code, o.tf_err);
        KCHECK(ok, c.what);
    }
    // The first report passes the rate limiter.
    KCHECK(ktest::console_count("BAD_PAGE_FAULT: pid 999 (fault_test), uid -1: pc 0x") >= 1 &&
               ktest::console_count("got a read fault at 0xc0100000, x86 fault flags = 0x5") == 1,
           "a bad user page fault is reported with its address");
    KCHECK(ktest::console_count("Trapframe Register Dump:") >= 1 && ktest::console_count("Dumping 16 bytes") >= 1,
           "with the register dump and the code at the pc");

    // A program faulting over and over: the reports stop at the rate limiter's burst.
    for (int i = 0; i < 40; i++) (void)run_fault("unmapped");
    int reports = ktest::console_count("BAD_PAGE_FAULT");
    if (reports > 12) printf("  %d reports\n", reports);
    KCHECK(reports <= 12, "repeated faults do not flood the console");
    log_open = saved_log_open;
}

KSCENARIO(user_nullcall, STARTUP_ROOT_FDTAB) {
    ktest::TestCalls calls;
    const ktest::user_image bench = {"nullcall_bench"};
    const char* argv[] = {"nullcall_bench"};
    ktest::user_outcome o = ktest::user_run(bench, argv, 1);
    printf("bench: time-stamp counter %u Hz\n", tsc_freq);
    KCHECK_EQ(o.wstatus, 0, "the benchmark program ran to its end");
}


// Runs a program, with no arguments but its name, in a process the set-up prepares.
ktest::user_outcome run_with(const ktest::user_image& prog, void (*setup)(proc*), void (*teardown)(proc*)) {
    ktest::user_run_setup = setup;
    ktest::user_run_teardown = teardown;
    const char* argv[] = {prog.name};
    ktest::user_outcome o = ktest::user_run(prog, argv, 1);
    ktest::user_run_setup = nullptr;
    ktest::user_run_teardown = nullptr;
    return o;
}

KSCENARIO(user_descriptors, STARTUP_ROOT_FDTAB) {
    ktest::TestCalls calls;
    int files = nfiles;
    uint32_t records = M_FILE->ks_inuse, tables = M_FILEDESC->ks_inuse;
    int growths = fdexpand;
    ktest::user_outcome o =
        run_with({"fd_test"}, ktest::fd_process_setup,
                 ktest::fd_process_teardown);
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the descriptor program passed every check");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
    KCHECK(fdexpand > growths, "its table grew");
    KCHECK_EQ(nfiles, files, "its open files are gone with its table");
    KCHECK(M_FILE->ks_inuse == records && M_FILEDESC->ks_inuse == tables, "and so are their records");
}

// The time program: the time of day, nanosleep and the real timer. A timer the program left
// running must not fire on the process record after it is gone. Its sleeps really sleep.
KSCENARIO(user_time, STARTUP_DAEMONS) {
    ktest::TestCalls calls;
    cold = 0;
    ktest::user_run_teardown = [](proc* p) { untimeout(realitexpire, p, p->p_ithandle); };
    const ktest::user_image prog = {"time_test"};
    const char* argv[] = {"time_test"};
    ktest::user_outcome o = ktest::user_run(prog, argv, 1);
    ktest::user_run_teardown = nullptr;
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the time program passed every check");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
}

// The vm86 program's process: a credential of the given uid. At its end its vm86 state is
// kept for the checks and its TSS extension freed.
namespace vm86run {
proc_cred cred;
uid_t run_uid;
bool had_ext;
vm86_kernel state;
uint8_t intmap[32];

void setup(proc* p) {
    cred.pc_ucred = crget();
    cred.pc_ucred->cr_uid = run_uid;
    p->p_cred = &cred;
}

void teardown(proc* p) {
    pcb* pcb = &p->p_addr->u_pcb;
    had_ext = pcb->pcb_ext_p != nullptr;
    if (had_ext) {
        state = pcb->pcb_ext_p->ext_vm86;
        memcpy(intmap, state.vm86_intmap, sizeof intmap);
        // It ended without the exit switch, which would have put the common TSS back.
        *tss_gdt = common_tssd;
        ltr(GSEL(GPROC0_SEL, SEL_KPL));
        kmem_free(kernel_map, reinterpret_cast<vm_offset_t>(pcb->pcb_ext_p), PCB_EXT_SIZE);
        pcb->pcb_ext_p = nullptr;
    }
    crfree(cred.pc_ucred);
    p->p_cred = nullptr;
}

void run_vm86(bool vme) {
    ktest::TestCalls calls;
    ktest::user_run_setup = vm86run::setup;
    ktest::user_run_teardown = vm86run::teardown;
    const ktest::user_image prog = {"vm86_test"};
    const uid_t uids[] = {0, 1000};
    for (uid_t uid : uids) {
        run_uid = uid;
        vm86run::had_ext = false;
        const char* argv[] = {"vm86_test", uid == 0 ? "root" : "user", vme ? "1" : "0"};
        ktest::user_outcome o = ktest::user_run(prog, argv, 3);
        KCHECK_EQ(o.wstatus, w_exitcode(0, 0), uid == 0 ? "the superuser's run passed" : "a user's run passed");
        KCHECK(vm86run::had_ext, "the first vm86 request gave the process a TSS extension");
        const vm86_kernel& k = vm86run::state;
        KCHECK(k.vm86_inited == 1 && k.vm86_debug == 1 && k.vm86_has_vme == vme, "initialise set the state");
        uint8_t want[32] = {};
        want[2] = 0x20;
        KCHECK(memcmp(vm86run::intmap, want, sizeof want) == 0, "and the interrupt map");
    }
    ktest::user_run_setup = nullptr;
    ktest::user_run_teardown = nullptr;
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
}
}  // namespace vm86run

// QEMU's emulated processors have no mode extensions; the query reports what CR4 holds.
KSCENARIO(user_vm86, STARTUP_ROOT_FDTAB) { vm86run::run_vm86(vm86_vme_enabled()); }

}  // namespace rk
