// Machine initialisation: descriptor tables, memory sizing, the message buffer, and the
// machine-dependent start-up record cpu_startup.
#include "ddb/ddb.h"
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/segments.h"
#include "i386/bus/vga_isa.h"
#include "i386/cpu/identcpu.h"
#include "i386/intr/icu.h"
#include "i386/intr/spl.h"
#include "i386/mem/memsize.h"
#include "i386/pmap/pmap.h"
#include "i386/proc/kstack.h"
#include "kern/kernel.h"
#include "kern/linker/linker_preload.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"
#include "kern/support/msgbuf.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "tty/cons.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

extern "C" {
uint32_t _ucodesel, _udatasel, _default_ldt;
void Xdiv(), Xdbg(), Xnmi(), Xbpt(), Xofl(), Xbnd(), Xill(), Xdna(), Xfpusegm(), Xtss(),
    Xmissing(), Xstk(), Xprot(), Xpage(), Xrsvd(), Xfpu(), Xalign(), Xmchk(), dblfault_handler(),
    Xint0x80_syscall(), Xsyscall();
}

namespace rk {

vm_offset_t msgbufp_va;
vm_offset_t atdevbase;
int panic_on_nmi = 1;
SYSCTL_INT(_machdep, OID_AUTO, panic_on_nmi, CTLFLAG_RW, &panic_on_nmi, 0);
SYSCTL_INT(_machdep, OID_AUTO, ispc98, CTLFLAG_RD, nullptr, 0);
SYSCTL_STRUCT(_machdep, OID_AUTO, bootinfo, CTLFLAG_RD, &::rk::bootinfo, bootinfo);
constexpr int KERN_BOOTFILE = 26;
SYSCTL_STRING(_kern, KERN_BOOTFILE, bootfile, CTLFLAG_RW, kernelname, sizeof kernelname);
void vm86_initialize();
void rand_initialize();  // random numbers: seeds the generator early

alignas(16) static char dblfault_stack[4096];

// Process 0's pcb sits at the start of its u-area; its first word is the directory base.
struct pcb_boot {
    uint32_t pcb_cr3;
    uint32_t pcb_flags;
    uint32_t pcb_ext;
};

constexpr int IDT_DF = 8;  // the double fault: a task gate to its own task
constexpr int IDT_SYSCALL = 0x80;

// The processor exceptions' gates: interrupt gates where the handler needs the state the
// fault left (debug, NMI, breakpoint, page fault), trap gates elsewhere; user code may raise
// breakpoint and overflow.
struct exception_gate {
    int vector;
    void (*entry)();
    uint8_t type;
    int dpl;
};
static constexpr exception_gate exception_gates[] = {
    {0, Xdiv, SDT_SYS386TGT, SEL_KPL},      {1, Xdbg, SDT_SYS386IGT, SEL_KPL},
    {2, Xnmi, SDT_SYS386IGT, SEL_KPL},      {3, Xbpt, SDT_SYS386IGT, SEL_UPL},
    {4, Xofl, SDT_SYS386TGT, SEL_UPL},      {5, Xbnd, SDT_SYS386TGT, SEL_KPL},
    {6, Xill, SDT_SYS386TGT, SEL_KPL},      {7, Xdna, SDT_SYS386TGT, SEL_KPL},
    {IDT_DF, nullptr, SDT_SYSTASKGT, SEL_KPL}, {9, Xfpusegm, SDT_SYS386TGT, SEL_KPL},
    {10, Xtss, SDT_SYS386TGT, SEL_KPL},     {11, Xmissing, SDT_SYS386TGT, SEL_KPL},
    {12, Xstk, SDT_SYS386TGT, SEL_KPL},     {13, Xprot, SDT_SYS386TGT, SEL_KPL},
    {14, Xpage, SDT_SYS386IGT, SEL_KPL},    {15, Xrsvd, SDT_SYS386TGT, SEL_KPL},
    {16, Xfpu, SDT_SYS386TGT, SEL_KPL},     {17, Xalign, SDT_SYS386TGT, SEL_KPL},
    {18, Xmchk, SDT_SYS386TGT, SEL_KPL},
};

static constexpr bool gates_by_vector() {
    for (size_t i = 0; i < sizeof exception_gates / sizeof exception_gates[0]; i++)
        if (exception_gates[i].vector != static_cast<int>(i)) return false;
    return true;
}
static_assert(gates_by_vector(), "exception_gates is indexed by vector");

static void setldt_callgate(segment_descriptor* sd, void (*func)(), int nparams) {
    uint32_t off = reinterpret_cast<uint32_t>(func);
    sd->lo = (uint32_t(GSEL(GCODE_SEL, SEL_KPL)) << 16) | (off & 0xffff);
    sd->hi = (off & 0xffff0000) | (1u << 15) | (uint32_t(SEL_UPL) << 13) | (uint32_t(SDT_SYS386CGT) << 8) |
             (uint32_t(nparams) & 0x1f);
}

static void set_exception_gate(const exception_gate& g) {
    setidt(g.vector, g.entry, g.type, g.dpl, GSEL(g.vector == IDT_DF ? GPANICTSS_SEL : GCODE_SEL, SEL_KPL));
}

void init386(uint32_t first) {
    safepri = cpl;
    atdevbase = 0xc00a0000;

    if (bootinfo.bi_metadata != 0) {
        preload_metadata = reinterpret_cast<caddr_t>(bootinfo.bi_metadata + KERNBASE);
        preload_bootstrap_relocate(KERNBASE);
    }
    if (bootinfo.bi_environment != 0) kern_envp = reinterpret_cast<char*>(bootinfo.bi_environment + KERNBASE);

    // Global descriptor table.
    gdt_segs[GCODE_SEL].ssd_limit = 0xfffff;
    gdt_segs[GDATA_SEL].ssd_limit = 0xfffff;
    gdt_segs[GPRIV_SEL].ssd_limit = 0xfffff;
    gdt_segs[GPROC0_SEL].ssd_base = reinterpret_cast<uint32_t>(&common_tss);
    gdt_segs[GLDT_SEL].ssd_base = reinterpret_cast<uint32_t>(ldt);
    gdt_segs[GUSERLDT_SEL].ssd_base = reinterpret_cast<uint32_t>(ldt);
    gdt_segs[GPANICTSS_SEL].ssd_base = reinterpret_cast<uint32_t>(&dblfault_tss);
    for (int i = 0; i < NGDT; i++) ssdtosd(&gdt_segs[i], &gdt[i]);
    lgdt_load(gdt, NGDT * 8 - 1);

    // Local descriptor table: user code reaches two pages past the user data limit.
    ldt_segs[LUCODE_SEL].ssd_limit = 0xbfc01;
    ldt_segs[LUDATA_SEL].ssd_limit = 0xbfbff;
    for (int i = 0; i < 6; i++) ssdtosd(&ldt_segs[i], &ldt[i]);
    _default_ldt = GSEL(GLDT_SEL, SEL_KPL);
    lldt(static_cast<uint16_t>(_default_ldt));

    // Interrupt table: everything reserved, then the processor exceptions.
    for (int i = 0; i < NIDT; i++) setidt(i, Xrsvd, SDT_SYS386TGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
    for (const exception_gate& g : exception_gates) set_exception_gate(g);
    setidt(IDT_SYSCALL, Xint0x80_syscall, SDT_SYS386TGT, SEL_UPL, GSEL(GCODE_SEL, SEL_KPL));
    lidt_load(idt, NIDT * 8 - 1);

    // Console (polled serial until the console drivers attach), interrupt controllers masked.
    vga_isa_setup();
    cninit();
    isa_defaultirq();
    rand_initialize();
    kdb_init();
    if (boothowto & RB_KDB) Debugger("Boot flags requested debugger");

    // Identification borrows the invalid-opcode and protection vectors; they are set again.
    finishidentcpu();
    set_exception_gate(exception_gates[6]);
    set_exception_gate(exception_gates[13]);
    initializecpu();

    // Task-state segments.
    common_tss.tss_esp0 = proc0paddr + 2 * PAGE_SIZE - 16;
    common_tss.tss_ss0 = GSEL(GDATA_SEL, SEL_KPL);
    common_tss.tss_ioopt = sizeof(i386tss) << 16 >> 16;
    tss_gdt = &gdt[GPROC0_SEL];
    common_tssd = *tss_gdt;
    uint32_t dfstack = reinterpret_cast<uint32_t>(dblfault_stack) + sizeof dblfault_stack;
    dblfault_tss.tss_esp = dblfault_tss.tss_esp0 = dblfault_tss.tss_esp1 = dblfault_tss.tss_esp2 = dfstack;
    dblfault_tss.tss_ss = dblfault_tss.tss_ss0 = dblfault_tss.tss_ss1 = dblfault_tss.tss_ss2 =
        GSEL(GDATA_SEL, SEL_KPL);
    dblfault_tss.tss_cr3 = IdlePTD;
    dblfault_tss.tss_eip = reinterpret_cast<uint32_t>(dblfault_handler);
    dblfault_tss.tss_eflags = 0x2;
    dblfault_tss.tss_ds = dblfault_tss.tss_es = dblfault_tss.tss_gs = GSEL(GDATA_SEL, SEL_KPL);
    dblfault_tss.tss_fs = GSEL(GPRIV_SEL, SEL_KPL);
    dblfault_tss.tss_cs = GSEL(GCODE_SEL, SEL_KPL);
    dblfault_tss.tss_ldt = GSEL(GLDT_SEL, SEL_KPL);
    ltr(GSEL(GPROC0_SEL, SEL_KPL));

    vm86_initialize();
    getmemsize(first);

    // The message buffer at the top of memory.
    for (uint32_t off = 0; off < MSGBUF_SIZE; off += PAGE_SIZE) pmap_kenter(msgbufp_va + off, avail_end + off);
    msgbufinit(reinterpret_cast<void*>(msgbufp_va), MSGBUF_SIZE);

    // The system-call gate (one parameter word: the slot the entry stub puts the flags in),
    // copied to the slots other programs' conventions call through; the user selectors.
    setldt_callgate(&ldt[LSYSCALL_SEL], Xsyscall, 1);
    ldt[LSYSCALL_COPY2_SEL] = ldt[LSYSCALL_SEL];
    ldt[LSYSCALL_COPY_SEL] = ldt[LSYSCALL_SEL];
    _ucodesel = LSEL(LUCODE_SEL, SEL_UPL);
    _udatasel = LSEL(LUDATA_SEL, SEL_UPL);

    auto* pcb = reinterpret_cast<pcb_boot*>(proc0paddr);
    pcb->pcb_flags = 0;
    pcb->pcb_cr3 = IdlePTD;
    pcb->pcb_ext = 0;
    // Process 0 runs on this stack already: painted below the running frames only.
    uint32_t sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    kstack_paint(reinterpret_cast<user*>(proc0paddr), sp - proc0paddr - 256);
}

}  // namespace rk
