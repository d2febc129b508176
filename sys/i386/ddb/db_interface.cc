// The debugger's machine side: the trap entry that saves the interrupted registers and runs
// the local or the remote debugger, Debugger's breakpoint instruction, guarded memory access
// (also into read-only kernel pages) and the page protection behind watchpoints.
#include "chassis/crv_watchdog.h"
#include "ddb/db_command.h"
#include "i386/base/cpufunc.h"
#include "i386/base/frame.h"
#include "i386/base/md_var.h"
#include "i386/intr/icu.h"
#include "i386/pmap/pmap.h"
#include "i386/trap/trap.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "tty/cons.h"
#include "vm/vm_kern.h"

namespace rk {

static_assert(sizeof(trapframe) == sizeof(db_regs_t), "ddb_regs is a copy of the trap frame");

namespace {

// Pages whose write permission a watchpoint took away, to give back exactly those.
constexpr int kMaxWatchPages = 64;
uint32_t* watch_ptes[kMaxWatchPages];
vm_offset_t watch_vas[kMaxWatchPages];
int n_watch_pages;
// A write elsewhere on a watched page runs one instruction with the protection lifted.
bool watch_stepping;

// Kernel entries may be global: a reload of cr3 would leave them in the TLB.
void flush_page(vm_offset_t va) {
    if (cpu == CPU_386) invltlb();
    else invlpg(va);
}

bool remote_mode() { return (boothowto & BOOT_REMOTE_DEBUG) != 0; }

uint32_t* kernel_pte(vm_offset_t va) {
    uint32_t* pte = pmap_pte(kernel_pmap, va);
    return pte != nullptr && (*pte & PG_V) != 0 ? pte : nullptr;
}

void copy_bytes(db_addr_t addr, size_t size, char* dst, const char* src) {
    volatile char* d = dst;
    const volatile char* s = src;
    while (size-- > 0) *d++ = *s++;
    (void)addr;
}

// A stop before start-up has set a watchdog up (boot flag -d) has none to turn off or on.
void dog(int t) {
    if (dog_installed()) dogreset(t);
}

// The end of the trap: the fast interrupts and the level come back; the watchdog stays off
// (Debugger re-arms it).
bool leave(intrmask_t s, intrmask_t held, bool handled) {
    icu_release_fast(held);
    splx(s);
    return handled;
}

}  // namespace

void db_read_bytes(db_addr_t addr, size_t size, char* data) {
    db_nofault = &db_jmpbuf_cmd;
    copy_bytes(addr, size, data, reinterpret_cast<const char*>(addr));
    db_nofault = nullptr;
}

// Read-only kernel pages (text among them) are made writable for the copy of each page's part.
void db_write_bytes(db_addr_t addr, size_t size, const char* data) {
    db_nofault = &db_jmpbuf_cmd;
    while (size > 0) {
        size_t chunk = PAGE_SIZE - (addr & PAGE_MASK);
        if (chunk > size) chunk = size;
        uint32_t* pte = addr >= KERNBASE ? kernel_pte(addr) : nullptr;
        uint32_t old = pte != nullptr ? *pte : 0;
        if (pte != nullptr && (old & PG_RW) == 0) {
            *pte = old | PG_RW;
            flush_page(addr);
        }
        copy_bytes(addr, chunk, reinterpret_cast<char*>(addr), data);
        if (pte != nullptr && (old & PG_RW) == 0) {
            *pte = old;
            flush_page(addr);
        }
        addr += static_cast<db_addr_t>(chunk);
        data += chunk;
        size -= chunk;
    }
    db_nofault = nullptr;
}

void db_md_protect_range(db_addr_t lo, db_addr_t hi) {
    // Until the first process starts, supervisor writes may still ignore read-only pages.
    constexpr uint32_t CR0_WP = 0x00010000;
    if (cpu_class != CPUCLASS_386) load_cr0(rcr0() | CR0_WP);
    for (vm_offset_t va = trunc_page(lo); va < hi && va >= trunc_page(lo); va += PAGE_SIZE) {
        uint32_t* pte = va >= KERNBASE ? kernel_pte(va) : nullptr;
        // A 4 MB page holds the kernel's own stack and text: protecting it would fault the
        // fault handler itself.
        if (pte == nullptr || (*pte & (PG_RW | PG_PS)) != PG_RW) continue;
        if (n_watch_pages == kMaxWatchPages) {
            printf("watchpoint: too many pages, 0x%x not watched\n", va);
            return;
        }
        watch_ptes[n_watch_pages] = pte;
        watch_vas[n_watch_pages++] = va;
        *pte &= ~PG_RW;
        flush_page(va);
    }
}

void db_md_unprotect_all() {
    for (int i = 0; i < n_watch_pages; i++) {
        *watch_ptes[i] |= PG_RW;
        flush_page(watch_vas[i]);
    }
    n_watch_pages = 0;
}

// A kernel write into a watched page: a stop when a watchpoint covers the address, else the
// write completes silently. False when the page is not one of ours.
bool db_watch_fault(trapframe* f, vm_offset_t eva) {
    bool ours = false;
    for (int i = 0; i < n_watch_pages && !ours; i++) ours = watch_vas[i] == trunc_page(eva);
    if (!ours || !db_watchpoints_planted()) return false;
    if (db_watch_covers(eva)) {
        db_watch_hit = true;
        return kdb_trap(int(f->tf_trapno), int(f->tf_err), f);
    }
    db_clear_watchpoints();
    watch_stepping = true;
    f->tf_eflags |= DB_PSL_T;
    return true;
}

void* db_map_addr(db_addr_t) { return kernel_map; }

// A fault inside a guarded access: back to the access's recovery point.
void db_fault_recover(trapframe* f) {
    db_jmpbuf* jb = db_nofault;
    if (jb == nullptr) return;
    db_nofault = nullptr;
    if (!remote_mode()) db_printf("kernel: type %d trap, code=%x\n", int(f->tf_trapno), f->tf_err);
    db_longjmp(jb);
}

bool kdb_trap(int type, int code, trapframe* regs) {
    if (type == DB_T_TRCTRAP && watch_stepping) {
        // The write into a watched page went through: protect the pages again.
        watch_stepping = false;
        regs->tf_eflags &= ~DB_PSL_T;
        db_set_watchpoints();
        return true;
    }
    intrmask_t s = splhigh();
    // The level does not hold fast interrupts: the serial one would take the debugger's input.
    intrmask_t held = icu_hold_fast();
    bool remote = remote_mode();
    dog(0);
    if (!remote && (cons_unavail != 0 || cn_tab == nullptr)) {
        if (type != DB_T_TRCTRAP) return leave(s, held, false);
        regs->tf_eflags &= ~DB_PSL_T;
        return leave(s, held, true);
    }
    if (type == DB_T_NMI) {
        printf("NMI ... entering debugger\n");
    } else if (type != DB_T_BPTFLT && type != DB_T_TRCTRAP) {
        if (!remote) db_printf("kernel: type %d trap, code=%x\n", type, code);
        if (db_nofault != nullptr) {
            db_jmpbuf* jb = db_nofault;
            db_nofault = nullptr;
            db_longjmp(jb);
        }
    }
    // A trap inside a running stop that no guard caught: the stop starts over.
    if (db_global_jmpbuf_valid) db_longjmp(&db_global_jmpbuf);

    static int stop_type, stop_code;
    stop_type = type;
    stop_code = code;
    memcpy(&ddb_regs, regs, sizeof ddb_regs);
    bool kernel_mode = (regs->tf_cs & 3) == 0 && (regs->tf_eflags & PSL_VM) == 0;
    if (kernel_mode) {
        // A trap in kernel mode pushes no esp and ss: the stack pointer was right above the frame.
        ddb_regs.tf_esp = reinterpret_cast<uint32_t>(&regs->tf_esp);
        uint32_t ss;
        __asm__ volatile("movl %%ss, %0" : "=r"(ss));
        ddb_regs.tf_ss = ss;
    }
    if (!remote) cndbctl(1);
    (void)db_setjmp(&db_global_jmpbuf);
    db_global_jmpbuf_valid = 1;
    db_active = 1;
    if (remote) gdb_handle_exception(&ddb_regs, stop_type, stop_code);
    else db_trap(stop_type, stop_code);
    db_active = 0;
    db_global_jmpbuf_valid = 0;
    if (!remote) cndbctl(0);

    regs->tf_eip = ddb_regs.tf_eip;
    regs->tf_eflags = ddb_regs.tf_eflags;
    regs->tf_eax = ddb_regs.tf_eax;
    regs->tf_ecx = ddb_regs.tf_ecx;
    regs->tf_edx = ddb_regs.tf_edx;
    regs->tf_ebx = ddb_regs.tf_ebx;
    if (!kernel_mode) {
        regs->tf_esp = ddb_regs.tf_esp;
        regs->tf_ss = ddb_regs.tf_ss & 0xffff;
    }
    regs->tf_ebp = ddb_regs.tf_ebp;
    regs->tf_esi = ddb_regs.tf_esi;
    regs->tf_edi = ddb_regs.tf_edi;
    regs->tf_es = ddb_regs.tf_es & 0xffff;
    regs->tf_fs = ddb_regs.tf_fs & 0xffff;
    regs->tf_cs = ddb_regs.tf_cs & 0xffff;
    regs->tf_ds = ddb_regs.tf_ds & 0xffff;
    return leave(s, held, true);
}

void Debugger(const char* msg) {
    // Without a console the local debugger would refuse the trap, and the breakpoint
    // instruction would then be a fatal one.
    if (((cons_unavail != 0 || cn_tab == nullptr) && !remote_mode()) || in_Debugger) return;
    dog(0);
    in_Debugger = true;
    printf("Debugger(\"%s\")\n", msg);
    __asm__ volatile("int $3");
    dog(-1);
    in_Debugger = false;
}

}  // namespace rk
