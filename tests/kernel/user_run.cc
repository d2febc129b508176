// A user test program in a hand-built process (see user_run.h). The kernel's test calls a
// program uses live in the loadable-call slots while it runs.
#include "user_run.h"

#include "i386/base/md_var.h"
#include "i386/base/pcb.h"
#include "i386/base/segments.h"
#include "i386/base/user.h"
#include "i386/bios/vm86.h"
#include "i386/intr/spl.h"
#include "i386/pmap/pmap.h"
#include "i386/pmap/pmap_pv.h"
#include "i386/proc/kstack.h"
#include "i386/proc/sig_frame.h"
#include "i386/trap/trap.h"
#include "kern/cred/ucred.h"
#include "kern/exec/imgact.h"
#include "kern/exec/sigcode.h"
#include "kern/fd/fcntl.h"
#include "kern/proc/proc.h"
#include "kern/proc/proc_args.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/syscall/sysent.h"
#include "kern/systm.h"
#include "vfs/lookup/namei.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/vnode/vnode.h"
#include "vm/map/vm_vmspace.h"
#include "vm/vm_kern.h"
#include "vm/vm_param.h"

extern "C" {
[[noreturn]] void user_enter(rk::trapframe* frame);
}

namespace rk::ktest {

vnode* user_core_vp;

// (text, length): the text on the console.
int kt_print(proc*, void* uap) {
    auto* a = static_cast<uint32_t*>(uap);
    char buf[129];
    for (uint32_t off = 0; off < a[1];) {
        uint32_t n = min<uint32_t>(a[1] - off, sizeof buf - 1);
        if (copyin(reinterpret_cast<const void*>(a[0] + off), buf, n) != 0) return EFAULT;
        buf[n] = '\0';
        printf("%s", buf);
        off += n;
    }
    return 0;
}

int64_t user_core_limit = 64 * 1024 * 1024;

namespace {

constexpr vm_offset_t ARGS_PAGE = 0x10000000;  // where the caller's strings sit before the exec

jmp_buf_md exit_jb;
user_outcome outcome;

void catch_exit(proc* p, int wstatus) {
    outcome.wstatus = wstatus;
    outcome.tf_err = p->p_md_regs != nullptr ? p->p_md_regs->tf_err : 0;
    outcome.sig = p->p_sig;
    outcome.code = p->p_code;
    if (user_core_vp != nullptr && (wstatus & 0x7f) != 0 && p->p_sysent->sv_coredump != nullptr)
        outcome.core_error = p->p_sysent->sv_coredump(p, user_core_vp, user_core_limit);
    longjmp(&exit_jb);
}

// Lays the path, the strings and their vectors out in one user page, as a caller of execve
// would have them.
[[nodiscard]] bool put_args(vmspace* vm, execve_args* a, const char* path, const char* const* argv, int argc,
                            const char* const* envv, int envc) {
    vm_offset_t page = ARGS_PAGE;
    if (vm_map_find(&vm->vm_map, nullptr, 0, &page, PAGE_SIZE, false, VM_PROT_ALL, VM_PROT_ALL, 0) != 0) return false;
    uint32_t vec[32];
    if (argc + envc + 2 > 32) return false;
    uint32_t at = page + sizeof vec;
    auto put = [&at, page](const char* s) {
        size_t n = strlen(s) + 1;
        uint32_t here = at;
        at += n;
        return at <= page + PAGE_SIZE && copyout(s, reinterpret_cast<void*>(here), n) == 0 ? here : 0;
    };
    a->fname = put(path);
    int k = 0;
    for (int i = 0; i < argc; i++) vec[k++] = put(argv[i]);
    vec[k++] = 0;
    for (int i = 0; i < envc; i++) vec[k++] = put(envv[i]);
    vec[k++] = 0;
    a->argv = page;
    a->envv = page + static_cast<uint32_t>(argc + 1) * 4;
    return at <= page + PAGE_SIZE && copyout(vec, reinterpret_cast<void*>(page), sizeof vec) == 0;
}

}  // namespace

void (*user_run_setup)(proc* p);
void (*user_run_teardown)(proc* p);

namespace {

// Runs launch (which returns EJUSTRETURN when the process's frame is ready for user mode)
// in a fresh process 1, then the process until it ends.
template <typename Launch>
user_outcome run_process(Launch launch) {
    static proc p;
    static procsig ps;
    memset(&p, 0, sizeof p);
    // Not process 1, which takes no default actions of signals.
    p.p_pid = USER_RUN_PID;
    p.p_stat = PSTATE_RUN;
    p.p_sysent = &native_sysvec;
    p.p_vmspace = vmspace_alloc(VM_MIN_ADDRESS, VM_MAXUSER_ADDRESS);
    pmap_pinit2(&p.p_vmspace->vm_pmap);  // the kernel's slots, as fork gives them
    vm_offset_t uarea = kmem_alloc(kernel_map, UAREA_SIZE);
    memset(reinterpret_cast<void*>(uarea), 0, UAREA_SIZE);
    p.p_addr = reinterpret_cast<user*>(uarea);
    kstack_paint(p.p_addr, UAREA_FRAME);  // as fork paints it: its switches check the canary
    p.p_stats = &p.p_addr->u_stats;  // profil and the usage records live there, as after fork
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
    p.p_md_regs = reinterpret_cast<trapframe*>(uarea + UAREA_FRAME);

    proc* saved_proc = curproc;
    pcb* saved_pcb = curpcb;
    uint32_t saved_esp0 = common_tss.tss_esp0;
    intrmask_t saved_level = getcpl();
    curproc = &p;
    curpcb = reinterpret_cast<pcb*>(uarea);
    pmap_activate(&p.p_vmspace->vm_pmap);
    common_tss.tss_esp0 = uarea + UAREA_KSTACK_TOP;
    outcome = {-1, 0, 0, 0, 0, -1, 0};
    if (user_run_setup != nullptr) user_run_setup(&p);
    exit_user_hook = catch_exit;
    // This process is no child of anybody's: its core, when a scenario wants one, is taken
    // in catch_exit, and the status it reports carries no core flag.
    int saved_coredump = do_coredump;
    do_coredump = 0;
    spl0();
    if (setjmp(&exit_jb) == 0) {
        int error = launch(&p);
        if (error == EJUSTRETURN) user_enter(p.p_md_regs);
        outcome.exec_error = error;
    }
    pid_list::remove(&p);
    splx(saved_level);
    do_coredump = saved_coredump;
    exit_user_hook = nullptr;
    if (user_run_teardown != nullptr) user_run_teardown(&p);
    curproc = saved_proc;
    curpcb = saved_pcb;
    common_tss.tss_esp0 = saved_esp0;
    if (p.p_textvp != nullptr) vrele(p.p_textvp);
    if (p.p_args != nullptr) {
        outcome.args_cached = p.p_args->ar_length;
        pargs_drop(p.p_args);
    }
    pmap_deactivate(&p.p_vmspace->vm_pmap);
    vmspace_free(p.p_vmspace);
    kmem_free(kernel_map, uarea, UAREA_SIZE);
    return outcome;
}

}  // namespace

user_outcome user_exec(const char* path, const char* const* argv, int argc, const char* const* envv, int envc) {
    return run_process([=](proc* p) -> int {
        execve_args a;
        if (!put_args(p->p_vmspace, &a, path, argv, argc, envv, envc)) return ENOMEM;
        return execve(p, &a);
    });
}

user_outcome user_start_init() {
    return run_process([](proc*) -> int {
        start_init(nullptr);
        return EJUSTRETURN;
    });
}

const char* user_image_path(const user_image& img) {
    static char path[64];
    snprintf(path, sizeof path, "/bin/%s", img.name);
    return path;
}

// The program's file is in the root image under the same name.
user_outcome user_run(const user_image& img, const char* const* argv, int argc) {
    return user_exec(user_image_path(img), argv, argc, nullptr, 0);
}

int root_file(const char* path, const void* data, uint32_t size, uint32_t mode) {
    proc* p = curproc;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, path, p);
    constexpr int FLAGS = FREAD | FWRITE;
    if (int error = vn_open(&nd, FLAGS | O_CREAT | O_TRUNC, static_cast<int>(mode)); error != 0) return error;
    vnode* vp = nd.ni_vp;
    int error = size == 0 ? 0
                          : vn_rdwr(UIO_WRITE, vp, const_cast<void*>(data), static_cast<int>(size), 0, UIO_SYSSPACE,
                                    IO_NODELOCKED, proc_ucred(p), nullptr, p);
    (void)VOP_UNLOCK(vp, 0, p);
    int closed = vn_close(vp, FLAGS, proc_ucred(p), p);
    return error != 0 ? error : closed;
}

vnode* root_vnode(const char* path) {
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, path, curproc);
    return namei(&nd) == 0 ? nd.ni_vp : nullptr;
}

uint32_t file_size(vnode* vp) {
    vattr va;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curproc);
    int error = VOP_GETATTR(vp, &va, proc_ucred(curproc), curproc);
    (void)VOP_UNLOCK(vp, 0, curproc);
    return error == 0 ? static_cast<uint32_t>(va.va_size) : 0;
}

int file_read(vnode* vp, void* buf, uint32_t len) {
    proc* p = curproc;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    int error = vn_rdwr(UIO_READ, vp, buf, static_cast<int>(len), 0, UIO_SYSSPACE, IO_NODELOCKED, proc_ucred(p),
                        nullptr, p);
    (void)VOP_UNLOCK(vp, 0, p);
    return error;
}

}  // namespace rk::ktest
