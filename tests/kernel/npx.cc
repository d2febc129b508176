// The FPU: probe results, the FPU block routines, the lazy hand-over between two process
// records through the real exception-7 path (a test gate stands in for the trap handler), the
// error handler's signal codes, and the routine selection on a 586-class processor.
#include "i386/base/cpufunc.h"
#include "i386/base/frame.h"
#include "i386/base/md_var.h"
#include "i386/base/segments.h"
#include "i386/npx/npx.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/start/kern_environment.h"
#include "ktest.h"

namespace rk {
namespace {

int dna_traps;

extern "C" void ktest_npx_dna() {
    dna_traps++;
    if (npxdna() != 1) panic("ktest: npxdna refused");
}

// Exception 7 as the trap handler will take it in kernel mode: npxdna, then retry.
extern "C" void ktest_dna_stub();
__asm__(".text\n"
        "ktest_dna_stub:\n"
        "    pushal\n"
        "    cld\n"
        "    call ktest_npx_dna\n"
        "    popal\n"
        "    iret\n");

uint16_t fpu_control() {
    uint16_t cw = 0;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
void fpu_set_control(uint16_t cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }

struct FakeProc {
    proc p{};
    pcb pc{};
};

void become(FakeProc* fp) {
    curproc = fp != nullptr ? &fp->p : nullptr;
    curpcb = fp != nullptr ? &fp->pc : nullptr;
}

// The switch-out half of a context switch, as far as the FPU goes.
void switch_to(FakeProc* next) {
    if (npxproc != nullptr && npxproc == curproc) npxsave(&curpcb->pcb_savefpu);
    become(next);
}

const char* routine_name(const void* fn) {
    if (fn == reinterpret_cast<const void*>(i586_bzero) || fn == reinterpret_cast<const void*>(i586_bcopy) ||
        fn == reinterpret_cast<const void*>(i586_copyin) || fn == reinterpret_cast<const void*>(i586_copyout))
        return "i586";
    return "integer";
}

void print_routines() {
    printf("npx routines: bzero %s, bcopy %s, ovbcopy %s, copyin %s, copyout %s\n",
           routine_name(reinterpret_cast<const void*>(bzero)),
           routine_name(reinterpret_cast<const void*>(bcopy_vector)),
           routine_name(reinterpret_cast<const void*>(ovbcopy_vector)),
           routine_name(reinterpret_cast<const void*>(copyin_vector)),
           routine_name(reinterpret_cast<const void*>(copyout_vector)));
}

}  // namespace

static void npx_block_routines() {
    static uint8_t a[9000], b[9000];
    const size_t sizes[] = {0, 7, 255, 256, 257, 1023, 1024, 1029, 4096 + 61, 8192};
    const size_t offsets[] = {0, 1, 5, 8};
    int bad = 0;
    for (size_t n : sizes) {
        for (size_t off : offsets) {
            for (size_t i = 0; i < sizeof a; i++) a[i] = static_cast<uint8_t>(i % 255 + 1);  // never 0
            i586_bzero(a + off, n);
            for (size_t i = 0; i < sizeof a; i++)
                if ((a[i] == 0) != (i >= off && i < off + n)) bad++;
            for (size_t i = 0; i < sizeof a; i++) {
                a[i] = static_cast<uint8_t>(i * 7 + 3);
                b[i] = 0xee;
            }
            i586_bcopy(a + off, b + 3, n);
            if (memcmp(a + off, b + 3, n) != 0 || b[2] != 0xee || b[3 + n] != 0xee) bad++;
        }
    }
    KCHECK_EQ(bad, 0, "i586_bzero and i586_bcopy: sizes 0-8192, aligned and not, nothing past the end");
    // Overlap with the destination above the source goes backwards.
    for (size_t i = 0; i < 4096; i++) a[i] = static_cast<uint8_t>(i);
    i586_bcopy(a, a + 100, 2048);
    bool ok = true;
    for (size_t i = 0; i < 2048; i++) ok = ok && a[100 + i] == static_cast<uint8_t>(i);
    KCHECK(ok, "i586_bcopy: an overlapping copy upwards");
    // The FPU's state and TS survive the kernel's use.
    uint32_t cr0 = rcr0();
    load_cr0(cr0 & ~CR0_TS);
    fpu_set_control(0x0e7f);
    i586_bzero(a, 4096);
    i586_bcopy(b, a, 4096);
    KCHECK_EQ(fpu_control(), 0x0e7f, "the live FPU state survives the FPU block routines");
    KCHECK_EQ(rcr0() & CR0_TS, 0, "and TS stays clear");
    load_cr0(cr0 | CR0_TS);
    i586_bzero(a, 4096);
    KCHECK_EQ(rcr0() & CR0_TS, CR0_TS, "a set TS stays set");
    load_cr0(cr0);
}

static void npx_lazy_switch() {
    static FakeProc A, B;
    gate_descriptor saved = idt[7];
    setidt(7, ktest_dna_stub, SDT_SYS386IGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));

    become(&B);
    npxinit(0x0a7f);  // B's fresh state
    become(&A);
    npxinit(NPX_CONTROL_DEFAULT);
    KCHECK_EQ(rcr0() & CR0_TS, CR0_TS, "npxinit leaves TS set");
    KCHECK(npxproc == nullptr, "and the FPU unowned");

    KCHECK_EQ(fpu_control(), NPX_CONTROL_DEFAULT, "A's first FPU instruction finds A's fresh state");
    KCHECK_EQ(dna_traps, 1, "through one exception 7");
    KCHECK(npxproc == &A.p, "A owns the FPU");
    fpu_set_control(0x037f);
    (void)fpu_control();
    KCHECK_EQ(dna_traps, 1, "later instructions do not trap");

    switch_to(&B);
    KCHECK(npxproc == nullptr && (rcr0() & CR0_TS) != 0, "the switch saves A's state and sets TS");
    KCHECK_EQ(fpu_control(), 0x0a7f, "B's first FPU instruction loads B's state");
    KCHECK_EQ(dna_traps, 2, "through a second exception 7");
    switch_to(&A);
    KCHECK_EQ(fpu_control(), 0x037f, "A gets back the state it left");
    KCHECK_EQ(dna_traps, 3, "lazily");
    switch_to(nullptr);
    KCHECK_EQ(npxdna(), 0, "with no process npxdna gives the FPU to nobody");

    idt[7] = saved;
}

// An FPU error taken by npx_intr: a user-mode frame gets SIGFPE with the table's code, a
// kernel frame posts SIGFPE; the status is kept in the pcb.
static void npx_errors() {
    static FakeProc A;
    become(&A);
    npxinit(NPX_CONTROL_DEFAULT);
    load_cr0(rcr0() & ~CR0_TS);
    npxproc = &A.p;  // as npxdna would leave it, without the trap
    trapframe user{};
    user.tf_cs = GSEL(GCODE_SEL, SEL_UPL);
    // (QEMU does not model the x87 stack fault; code 8 is checked against the table on the host.)
    struct Case {
        const char* what;
        uint16_t control;
        const char* code_text;
        uint32_t code;
    };
    const Case cases[] = {
        {"zero divide gives code 3", 0x127b, "1 / 0", 3},
        {"invalid operation gives code 7", 0x127e, "0 / 0", 7},
    };
    for (const Case& c : cases) {
        __asm__ volatile("fninit");
        fpu_set_control(c.control);
        if (c.code == 3)
            __asm__ volatile("fld1; fldz; fdivr %st(1), %st");
        else
            __asm__ volatile("fldz; fldz; fdivr %st(1), %st");
        A.p.p_code = 0;
        npx_intr(&user);
        printf("npx: %s in user mode: SIGFPE code %u\n", c.code_text, A.p.p_code);
        KCHECK_EQ(A.p.p_sig, SIGFPE, c.what);
        KCHECK_EQ(A.p.p_code, c.code, c.what);
        KCHECK(A.p.p_md_regs == &user, "the process's user frame is the faulting one");
    }
    uint16_t saved_status;
    memcpy(&saved_status, reinterpret_cast<uint8_t*>(&A.pc.pcb_savefpu) + NPX_EX_SW_OFFSET, 2);
    KCHECK_EQ(saved_status & 0x01, 0x01, "the saved exception status holds the last error");

    trapframe kernel{};
    kernel.tf_cs = GSEL(GCODE_SEL, SEL_KPL);
    A.p.p_siglist = {};
    A.p.p_code = 0;
    __asm__ volatile("fninit");
    fpu_set_control(0x127b);
    __asm__ volatile("fld1; fldz; fdivr %st(1), %st");
    npx_intr(&kernel);
    KCHECK(A.p.p_siglist.bits[0] & (1u << (SIGFPE - 1)), "in kernel mode SIGFPE is posted");
    KCHECK_EQ(A.p.p_code, 0, "without a trap code");
    __asm__ volatile("fninit");
    npxsave(&A.pc.pcb_savefpu);
    become(nullptr);
}

KSCENARIO(npx, STARTUP_CONFIGURE) {
    KCHECK(npx_exists == 1 && hw_float == 1, "an FPU answered the probe");
    KCHECK(npx_ex16 == 1 && npx_irq13 == 0, "its errors arrive as exception 16");
    KCHECK_EQ(ktest::console_count("npx0: INT 16 interface\n"), 1, "attach names the interface");
    print_routines();
    KCHECK(bzero == generic_bzero && bcopy_vector == generic_bcopy && copyin_vector == generic_copyin,
           "a 686-class processor keeps the integer routines without measuring");
    npx_block_routines();
    npx_lazy_switch();
    npx_errors();
}

// A second hand-over while another process still owns the FPU is a kernel bug.
KSCENARIO(npx_dna_owned, STARTUP_CONFIGURE) {
    static FakeProc A, B;
    become(&A);
    KCHECK_EQ(npxdna(), 1, "A takes the FPU");
    become(&B);
    ktest::expect_panic("npxdna");
    (void)npxdna();
}

// On a 586-class processor attach measures both zeroing routines and switches every vector
// the flags do not keep when the FPU one was faster.
static void npx_select_check() {
    KCHECK_EQ(cpu_class, CPUCLASS_586, "a 586-class processor");
    KCHECK_EQ(ktest::console_count("i586_bzero() bandwidth = "), 1, "the FPU zero was timed");
    KCHECK_EQ(ktest::console_count("bzero() bandwidth = "), 2, "and then the integer one");
    print_routines();
    int flags = 0;
    (void)getenv_int("hint.npx.0.flags", &flags);
    bool fpu = bzero == i586_bzero || bcopy_vector == i586_bcopy || copyin_vector == i586_copyin;
    printf("npx: FPU routines %s, flags 0x%x\n", fpu ? "chosen" : "not faster", flags);
    if ((flags & NPX_KEEP_USERCOPY) != 0) KCHECK(copyin_vector == generic_copyin && copyout_vector == generic_copyout,
                                                "flag 0x04 keeps the integer user copies");
    if (fpu) {
        KCHECK(bcopy_vector == i586_bcopy && ovbcopy_vector == i586_bcopy, "bcopy and ovbcopy switched");
        KCHECK(bzero == i586_bzero, "bzero switched");
    }
    static uint8_t buf[5000];
    for (uint8_t& c : buf) c = 0x5a;
    bzero(buf + 3, 4000);
    KCHECK(buf[2] == 0x5a && buf[3] == 0 && buf[4002] == 0 && buf[4003] == 0x5a, "bzero works as chosen");
}

KSCENARIO(npx_select, STARTUP_CONFIGURE) { npx_select_check(); }
KSCENARIO(npx_select_keep_usercopy, STARTUP_CONFIGURE) { npx_select_check(); }

}  // namespace rk
