// A user test program in a hand-built process (see user_run.h). The kernel's test calls a
// program uses live in the loadable-call slots while it runs.
#include "user_run.h"

#include "i386/md_var.h"
#include "i386/pcb.h"
#include "i386/pmap.h"
#include "i386/pmap_pv.h"
#include "i386/segments.h"
#include "i386/sig_frame.h"
#include "i386/spl.h"
#include "i386/trap.h"
#include "i386/user.h"
#include "i386/vm86.h"
#include "kern/kern_exit_standin.h"
#include "kern/kern_synch.h"
#include "kern/proc.h"
#include "kern/sigcode.h"
#include "kern/signalvar.h"
#include "kern/spl.h"
#include "kern/sysent.h"
#include "kern/systm.h"
#include "vm/vm_kern.h"
#include "vm/vm_param.h"
#include "vm/vm_vmspace.h"

extern "C" {
extern uint32_t _ucodesel, _udatasel;
[[noreturn]] void user_enter(rk::trapframe* frame);
}

namespace rk::ktest {

namespace {

struct elf32_ehdr {
    uint8_t e_ident[16];
    uint16_t e_type, e_machine;
    uint32_t e_version, e_entry, e_phoff, e_shoff, e_flags;
    uint16_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(elf32_ehdr) == 52);
struct elf32_phdr {
    uint32_t p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(elf32_phdr) == 32);
constexpr uint32_t PT_LOAD = 1;
constexpr uint16_t EM_386 = 3;
constexpr vm_size_t USER_STACK_SIZE = 64 * 1024;

// Maps one zero-filled range covering every loadable segment and copies the file bytes in;
// the entry address, or 0 when the image is not a loadable i386 ELF file.
uint32_t load_image(vmspace* vm, const user_image& img) {
    const auto* eh = reinterpret_cast<const elf32_ehdr*>(img.start);
    if (memcmp(eh->e_ident, "\177ELF", 4) != 0 || eh->e_machine != EM_386 || eh->e_phentsize != sizeof(elf32_phdr))
        return 0;
    const auto* ph = reinterpret_cast<const elf32_phdr*>(img.start + eh->e_phoff);
    vm_offset_t lo = VM_MAXUSER_ADDRESS, hi = 0;
    for (int i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD) continue;
        lo = min(lo, trunc_page(ph[i].p_vaddr));
        hi = max(hi, round_page(ph[i].p_vaddr + ph[i].p_memsz));
    }
    vm_offset_t addr = lo;
    if (hi <= lo || vm_map_find(&vm->vm_map, nullptr, 0, &addr, hi - lo, false, VM_PROT_ALL, VM_PROT_ALL, 0) != 0)
        return 0;
    for (int i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD) continue;
        if (copyout(img.start + ph[i].p_offset, reinterpret_cast<void*>(ph[i].p_vaddr), ph[i].p_filesz) != 0) return 0;
    }
    return eh->e_entry;
}

// The stack at the top of user space: the signal trampoline where exec puts it, below it the
// strings, then argc, argv, null, an empty environment. The initial stack pointer.
uint32_t build_stack(vmspace* vm, const char* const* argv, int argc) {
    vm_offset_t base = VM_MAXUSER_ADDRESS - USER_STACK_SIZE;
    if (vm_map_find(&vm->vm_map, nullptr, 0, &base, USER_STACK_SIZE, false, VM_PROT_ALL, VM_PROT_ALL, 0) != 0)
        return 0;
    uint32_t sp = PS_STRINGS_TOP - sigcode_size;
    if (copyout(sigcode, reinterpret_cast<void*>(sp), sigcode_size) != 0) return 0;
    uint32_t words[2 + 8 + 2] = {static_cast<uint32_t>(argc)};
    for (int i = argc - 1; i >= 0; i--) {
        size_t n = strlen(argv[i]) + 1;
        sp -= n;
        if (i >= 8 || copyout(argv[i], reinterpret_cast<void*>(sp), n) != 0) return 0;
        words[1 + i] = sp;
    }
    size_t nwords = static_cast<size_t>(argc) + 3;  // argc, argv..., null, environment null
    sp = (sp & ~3u) - nwords * 4;
    return copyout(words, reinterpret_cast<void*>(sp), nwords * 4) == 0 ? sp : 0;
}

jmp_buf_md exit_jb;
user_outcome outcome;

void catch_exit(proc* p, int wstatus) {
    outcome = {wstatus, p->p_md_regs != nullptr ? p->p_md_regs->tf_err : 0, p->p_sig, p->p_code};
    longjmp(&exit_jb);
}

trapframe* first_frame(vm_offset_t uarea, uint32_t entry, uint32_t sp) {
    auto* f = reinterpret_cast<trapframe*>(uarea + UAREA_FRAME);
    memset(f, 0, sizeof *f);
    f->tf_eip = entry;
    f->tf_cs = _ucodesel;
    f->tf_eflags = PSL_I | PSL_RESERVED1;
    f->tf_esp = sp;
    f->tf_ss = f->tf_ds = f->tf_es = f->tf_fs = _udatasel;
    return f;
}

}  // namespace

void (*user_run_setup)(proc* p);
void (*user_run_teardown)(proc* p);

user_outcome user_run(const user_image& img, const char* const* argv, int argc) {
    static proc p;
    static procsig ps;
    memset(&p, 0, sizeof p);
    // Not process 1, which takes no default actions of signals.
    p.p_pid = USER_RUN_PID;
    p.p_stat = PSTATE_RUN;
    strlcpy(p.p_comm, img.name, sizeof p.p_comm);
    p.p_sysent = &native_sysvec;
    p.p_vmspace = vmspace_alloc(VM_MIN_ADDRESS, VM_MAXUSER_ADDRESS);
    pmap_pinit2(&p.p_vmspace->vm_pmap);  // the kernel's slots, as exec gives them
    vm_offset_t uarea = kmem_alloc(kernel_map, UAREA_SIZE);
    memset(reinterpret_cast<void*>(uarea), 0, UAREA_SIZE);
    p.p_addr = reinterpret_cast<user*>(uarea);
    // What fork gives a process that a context switch (a reschedule on its way back to user
    // mode) needs: a time-sharing class and its page directory in its pcb.
    p.p_flag = P_RESIDENT;
    p.p_rtprio_type = RTP_PRIO_NORMAL;
    p.p_priority = p.p_usrpri = PUSER;
    p.p_addr->u_pcb.pcb_cr3 = pmap_kextract(reinterpret_cast<vm_offset_t>(p.p_vmspace->vm_pmap.pm_pdir));
    ps = procsig{};
    ps.ps_refcnt = 1;
    ps.ps_sigacts = &p.p_addr->u_sigacts;
    p.p_procsig = &ps;
    siginit(&p);
    pidhashhead(p.p_pid)->insert_head(&p);

    proc* saved_proc = curproc;
    pcb* saved_pcb = curpcb;
    uint32_t saved_esp0 = common_tss.tss_esp0;
    intrmask_t saved_level = getcpl();
    curproc = &p;
    curpcb = reinterpret_cast<pcb*>(uarea);
    pmap_activate(&p.p_vmspace->vm_pmap);
    common_tss.tss_esp0 = uarea + UAREA_KSTACK_TOP;
    outcome = {-1, 0, 0, 0};
    uint32_t entry = load_image(p.p_vmspace, img);
    uint32_t sp = entry != 0 ? build_stack(p.p_vmspace, argv, argc) : 0;
    if (sp != 0) {
        if (user_run_setup != nullptr) user_run_setup(&p);
        p.p_md_regs = first_frame(uarea, entry, sp);
        exit_standin_hook = catch_exit;
        spl0();
        if (setjmp(&exit_jb) == 0) user_enter(p.p_md_regs);
        splx(saved_level);
        exit_standin_hook = nullptr;
        if (user_run_teardown != nullptr) user_run_teardown(&p);
    }
    pid_list::remove(&p);
    curproc = saved_proc;
    curpcb = saved_pcb;
    common_tss.tss_esp0 = saved_esp0;
    pmap_deactivate(&p.p_vmspace->vm_pmap);
    vmspace_free(p.p_vmspace);
    kmem_free(kernel_map, uarea, UAREA_SIZE);
    return outcome;
}

}  // namespace rk::ktest
