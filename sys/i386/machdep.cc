// Machine initialisation: descriptor tables, memory sizing, the message buffer, and the
// machine-dependent start-up record cpu_startup.
#include "ddb/ddb.h"
#include "i386/cpufunc.h"
#include "i386/icu.h"
#include "i386/identcpu.h"
#include "i386/md_var.h"
#include "i386/pmap.h"
#include "i386/segments.h"
#include "i386/spl.h"
#include "kern/kern_environment.h"
#include "kern/kernel.h"
#include "kern/linker_preload.h"
#include "kern/malloc.h"
#include "kern/msgbuf.h"
#include "kern/systm.h"
#include "tty/cons.h"
#include "vm/vm_kern.h"
#include "vm/vm_page.h"

extern "C" {
uint32_t _ucodesel, _udatasel, _default_ldt;
void Xdiv(), Xdbg(), Xnmi(), Xbpt(), Xofl(), Xbnd(), Xill(), Xdna(), Xfpusegm(), Xtss(),
    Xmissing(), Xstk(), Xprot(), Xpage(), Xrsvd(), Xfpu(), Xalign(), Xmchk(), dblfault_handler();
}

namespace rk {

vm_offset_t msgbufp_va;
vm_offset_t atdevbase;
int panic_on_nmi = 1;
extern vm_offset_t CADDR1;
extern consdev sio_polled_cons;
void pmap_kenter_bits(vm_offset_t va, vm_paddr_t pa, uint32_t bits);
void vm86_initialize();
void rand_initialize();  // random numbers: seeds the generator early

constexpr uint32_t MSGBUF_SIZE = 0x8000;
alignas(16) static char dblfault_stack[4096];

// Process 0's pcb sits at the start of its u-area; its first word is the directory base.
struct pcb_boot {
    uint32_t pcb_cr3;
    uint32_t pcb_flags;
    uint32_t pcb_ext;
};

constexpr int IDT_DF = 8;  // the double fault: a task gate to its own task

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
    lidt_load(idt, NIDT * 8 - 1);

    // Console (polled serial until the console drivers attach), interrupt controllers masked.
    cn_tab = &sio_polled_cons;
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

    // The system-call gate and user selectors (the gate's target comes with system calls).
    _ucodesel = LSEL(LUCODE_SEL, SEL_UPL);
    _udatasel = LSEL(LUDATA_SEL, SEL_UPL);

    auto* pcb = reinterpret_cast<pcb_boot*>(proc0paddr);
    pcb->pcb_flags = 0;
    pcb->pcb_cr3 = IdlePTD;
    pcb->pcb_ext = 0;
}

// Parses "hw.physmem": a number with an optional K, M or G; 0 when invalid.
static uint64_t parse_physmem(const char* s) {
    char* ep;
    uint64_t v = strtouq(s, &ep, 0);
    int shift = 0;
    switch (*ep) {
    case 'g': case 'G': shift += 10; [[fallthrough]];
    case 'm': case 'M': shift += 10; [[fallthrough]];
    case 'k': case 'K': shift += 10; ep++; break;
    case '\0': break;
    default: return 0;
    }
    if (*ep != '\0') return 0;
    if (shift != 0 && (v >> (64 - shift)) != 0) return 0;
    return v << shift;
}

void getmemsize(uint32_t first) {
    vm_paddr_t physmap[16] = {};
    int physmap_idx = 0;
    u_int basemem = 640;  // no BIOS call yet: the PC's conventional memory
    // INT 12h and INT 15h E820 go through vm86; both fail until it exists.
    if (vm86_intcall(0x12, nullptr) == 0 && basemem > 640) {
        printf("Preposterous BIOS basemem of %uK, truncating to 640K\n", basemem);
        basemem = 640;
    }

    if (physmap[1] == 0) {
        // Extended memory: INT 15h E801, else the CMOS bytes.
        u_int extmem;
        if (vm86_intcall(0x15, nullptr) != 0) extmem = rtcin(0x17) + (rtcin(0x18) << 8);
        else extmem = 0;
        if (extmem > 15360 && extmem < 16384) extmem = 15360;
        physmap[0] = 0;
        physmap[1] = basemem * 1024;
        physmap_idx = 2;
        physmap[2] = 0x100000;
        physmap[3] = physmap[2] + extmem * 1024;
    }

    Maxmem = physmap[physmap_idx + 1] / PAGE_SIZE;

    if (char* cp = getenv("machdep.panic_on_nmi")) {
        char* ep;
        long v = strtol(cp, &ep, 0);
        if (ep != cp && *ep == '\0') panic_on_nmi = static_cast<int>(v);
    }
    if (char* cp = getenv("hw.physmem")) {
        uint64_t v = parse_physmem(cp);
        if (v >= (uint64_t(1) << 32)) v = 0;  // beyond this kernel's 32-bit physical space
        if (v == 0) printf("Ignoring invalid memory size of '%s'\n", cp);
        else Maxmem = static_cast<u_int>(v / PAGE_SIZE);
    }
    if (Maxmem != physmap[physmap_idx + 1] / PAGE_SIZE && (boothowto & RB_VERBOSE))
        printf("Physical memory use set to %uK\n", Maxmem * 4);
    if (physmap[physmap_idx + 1] < Maxmem * PAGE_SIZE) physmap[physmap_idx + 1] = Maxmem * PAGE_SIZE;

    pmap_bootstrap(first, 0);

    // Memory test: every page outside the kernel is written and read back uncached.
    physmap[0] = PAGE_SIZE;
    int pa_indx = 0;
    phys_avail[0] = phys_avail[1] = PAGE_SIZE;
    physmem = 0;
    for (int i = 0; i <= physmap_idx; i += 2) {
        vm_paddr_t limit = trunc_page(physmap[i + 1]);
        if (limit > Maxmem * PAGE_SIZE) limit = Maxmem * PAGE_SIZE;
        for (vm_paddr_t pa = round_page(physmap[i]); pa < limit; pa += PAGE_SIZE) {
            if (pa >= 0x100000 && pa < first) continue;
            pmap_kenter_bits(CADDR1, pa, 0x1 | 0x2 | 0x8 | 0x10);
            invltlb();
            auto* ptr = reinterpret_cast<volatile uint32_t*>(CADDR1);
            uint32_t saved = *ptr;
            bool bad = false;
            static constexpr uint32_t patterns[] = {0xaaaaaaaau, 0x55555555u, 0xffffffffu, 0u};
            for (uint32_t pat : patterns) {
                *ptr = pat;
                if (*ptr != pat) bad = true;
            }
            *ptr = saved;
            if (bad) continue;
            if (phys_avail[pa_indx + 1] == pa) {
                phys_avail[pa_indx + 1] += PAGE_SIZE;
            } else {
                pa_indx += 2;
                if (pa_indx == 10) {
                    printf("Too many holes in the physical address space, giving up\n");
                    pa_indx -= 2;
                    break;
                }
                phys_avail[pa_indx] = pa;
                phys_avail[pa_indx + 1] = pa + PAGE_SIZE;
            }
            physmem++;
        }
    }
    pmap_kremove(CADDR1);

    // The last chunk must hold the message buffer and a page more.
    while (phys_avail[pa_indx] + 0x9000 >= phys_avail[pa_indx + 1] && pa_indx > 0) {
        physmem -= (phys_avail[pa_indx + 1] - phys_avail[pa_indx]) / PAGE_SIZE;
        phys_avail[pa_indx] = phys_avail[pa_indx + 1] = 0;
        pa_indx -= 2;
    }
    Maxmem = phys_avail[pa_indx + 1] / PAGE_SIZE;
    if (Maxmem > 0x7fffc) Maxmem = 0x7fffc;
    phys_avail[pa_indx + 1] -= MSGBUF_SIZE;
    avail_end = phys_avail[pa_indx + 1];
}

}  // namespace rk
