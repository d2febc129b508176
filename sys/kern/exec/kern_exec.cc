// execve: replaces the calling process's program. The steps before exec_new_vmspace can fail
// back to the old program; after it a failure ends the process as if killed by SIGABRT.
#include "kern/errno.h"
#include "kern/event/event.h"
#include "kern/exec/imgact.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/proc/proc_args.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysent.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/clock.h"
#include "kern/trace/ptrace.h"
#include "machine/user.h"
#include "vfs/mount/mount.h"
#include "vm/map/vm_vmspace.h"
#include "vm/vm_kern.h"
#include "vm/vm_param.h"

namespace rk {

SYSCTL_UINT(_kern, OID_AUTO, ps_strings, CTLFLAG_RD, nullptr, PS_STRINGS);

namespace {

// The flags of the file system the program lives on.
uint32_t mount_flags(const vnode* vp) { return vp->v_mount != nullptr ? vp->v_mount->mnt_flag : 0; }

constexpr int SIG_ABORT = 6;  // SIGABRT

// Looks up the image and maps its first page; the vnode is left referenced and unlocked.
[[nodiscard]] int lookup_image(image_params* imgp, nameidata* nd, const char* path, uio_seg seg) {
    NDINIT(nd, LOOKUP, LOCKLEAF | FOLLOW | SAVENAME, seg, path, imgp->proc);
    if (int error = namei(nd)) return error;
    imgp->vp = nd->ni_vp;
    int error = exec_check_permissions(imgp);
    if (error == 0) error = exec_map_first_page(imgp);
    VOP_UNLOCK(imgp->vp, 0, imgp->proc);
    return error;
}

void release_image(image_params* imgp, nameidata* nd) {
    exec_unmap_first_page(imgp);
    NDFREE(nd, NDF_ONLY_PNBUF);
    if (imgp->vp != nullptr) vrele(imgp->vp);
    imgp->vp = nullptr;
}

// The activator-to-try-first of the process's ABI, then the list; -1 from all: ENOEXEC.
int activate(image_params* imgp) {
    imgact_t* first = imgp->proc->p_sysent != nullptr ? imgp->proc->p_sysent->sv_imgact_try : nullptr;
    int error = first != nullptr ? first(imgp) : -1;
    for (int i = 0; error == -1 && execsw_list != nullptr && execsw_list[i] != nullptr; i++)
        if (execsw_list[i]->ex_imgact != first) error = execsw_list[i]->ex_imgact(imgp);
    return error == -1 ? ENOEXEC : error;
}

void set_command_name(proc* p, const nameidata* nd) {
    size_t len = min(static_cast<size_t>(nd->ni_cnd.cn_namelen), PROC_COMM_LEN);
    memcpy(p->p_comm, nd->ni_cnd.cn_nameptr, len);
    p->p_comm[len] = '\0';
}

// Signal state shared by rfork: the new program must not reset the sharers' handlers.
void unshare_sigacts(proc* p) {
    procsig* shared = p->p_procsig;
    if (shared->ps_sigacts == &p->p_addr->u_sigacts) panic("shared procsig but private sigacts?\n");
    auto* own = static_cast<procsig*>(malloc(sizeof(procsig), M_SUBPROC, M_WAITOK));
    SplGuard g(splhigh);  // the clock reads the actions
    *own = *shared;
    own->ps_refcnt = 1;
    p->p_addr->u_sigacts = *shared->ps_sigacts;
    own->ps_sigacts = &p->p_addr->u_sigacts;
    shared->ps_refcnt--;
    p->p_procsig = own;
}

// After the new image is in place: what the program starts with.
[[nodiscard]] int finish_exec(image_params* imgp, nameidata* nd, const vattr* attr) {
    proc* p = imgp->proc;
    uint32_t* stack_base = exec_copyout_strings(imgp);
    p->p_vmspace->vm_minsaddr = reinterpret_cast<caddr_t>(stack_base);
    if (p->p_sysent->sv_fixup != nullptr) {
        p->p_sysent->sv_fixup(&stack_base, imgp);
    } else {
        --stack_base;
        (void)suword(stack_base, imgp->argc);
    }
    if (p->p_fd != nullptr && p->p_fd->fd_refcnt > 1) {  // a table shared by rfork: ours alone now
        filedesc* copy = fdcopy(p);
        fdfree(p);
        p->p_fd = copy;
    }
    if (p->p_procsig != nullptr && p->p_procsig->ps_refcnt > 1) unshare_sigacts(p);
    stopprofclock(p);
    fdcloseexec(p);
    execsigs(p);
    set_command_name(p, nd);
    p->p_flag |= P_EXECED;
    parentwait_release(p);
    if (int error = exec_setid(p, attr, mount_flags(imgp->vp))) return error;
    if (p->p_textvp != nullptr) vrele(p->p_textvp);
    vref(imgp->vp);
    p->p_textvp = imgp->vp;
    knote(&p->p_klist, NOTE_EXEC);
    p->p_flag &= ~P_EXECUTING;
    STOPEVENT(p, S_EXEC, 0);
    if (p->p_flag & P_TRACED) psignal(p, SIGTRAP);
    p->p_acflag &= ~ACCT_FORKED;
    setregs(p, imgp->entry_addr, reinterpret_cast<u_long>(stack_base), imgp->ps_strings);
    pargs_drop(p->p_args);
    p->p_args = nullptr;
    auto len = static_cast<uint32_t>(imgp->endargs - imgp->stringbase);
    if (ps_arg_cache_limit >= 0 && len + sizeof(proc_args) <= static_cast<size_t>(ps_arg_cache_limit)) {
        p->p_args = pargs_alloc(len);
        memcpy(pargs_strings(p->p_args), imgp->stringbase, len);
    }
    return 0;
}

}  // namespace

int execve(proc* p, execve_args* uap) {
    p->p_flag |= P_EXECUTING;
    image_params image = {};
    image_params* imgp = &image;
    vattr attr = {};
    imgp->proc = p;
    imgp->uap = uap;
    imgp->attr = &attr;
    imgp->fname = imgp->uap->fname;
    imgp->stringspace = ARG_MAX;
    imgp->stringbase = reinterpret_cast<char*>(kmem_alloc_wait(exec_map, EXEC_AREA_SIZE));
    if (imgp->stringbase == nullptr) {
        p->p_flag &= ~P_EXECUTING;
        return ENOMEM;
    }
    imgp->stringp = imgp->stringbase;
    imgp->image_header = imgp->stringbase + ARG_MAX;
    nameidata nd;
    int error = lookup_image(imgp, &nd, reinterpret_cast<const char*>(imgp->fname), UIO_USERSPACE);
    while (error == 0) {
        error = activate(imgp);
        if (error != 0 || !imgp->interpreted) break;
        release_image(imgp, &nd);  // "#!": the interpreter replaces the script
        error = lookup_image(imgp, &nd, imgp->interpreter_name, UIO_SYSSPACE);
    }
    if (error == 0) error = finish_exec(imgp, &nd, &attr);
    release_image(imgp, &nd);
    if (imgp->auxargs != nullptr) free(imgp->auxargs, M_TEMP);
    kmem_free_wakeup(exec_map, reinterpret_cast<vm_offset_t>(imgp->stringbase), EXEC_AREA_SIZE);
    if (error == 0) return EJUSTRETURN;
    p->p_flag &= ~P_EXECUTING;
    if (imgp->vmspace_destroyed) exit_user(p, w_exitcode(0, SIG_ABORT));
    return error;
}

int exec_check_permissions(image_params* imgp) {
    vnode* vp = imgp->vp;
    vattr* attr = imgp->attr;
    if (int error = VOP_GETATTR(vp, attr, nullptr, imgp->proc)) return error;
    if ((mount_flags(vp) & MNT_NOEXEC) || (attr->va_mode & VEXEC_ANY) == 0 || attr->va_type != VREG) return EACCES;
    if (attr->va_size == 0) return ENOEXEC;
    if (int error = VOP_ACCESS(vp, VEXEC, nullptr, imgp->proc)) return error;
    if (vp->v_writecount != 0) return ETXTBSY;
    return VOP_OPEN(vp, FREAD, nullptr, imgp->proc);
}

// Until the vnode pager exists the first page is read, not mapped: the window holds a copy.
int exec_map_first_page(image_params* imgp) {
    auto* window = const_cast<char*>(imgp->image_header);
    memset(window, 0, PAGE_SIZE);
    int resid = 0;
    if (vn_rdwr(UIO_READ, imgp->vp, window, PAGE_SIZE, 0, UIO_SYSSPACE, IO_NODELOCKED, nullptr, &resid,
                imgp->proc) != 0)
        return EIO;
    imgp->firstpage_mapped = true;
    return 0;
}

void exec_unmap_first_page(image_params* imgp) { imgp->firstpage_mapped = false; }

int exec_new_vmspace(image_params* imgp) {
    proc* p = imgp->proc;
    imgp->vmspace_destroyed = 1;
    vmspace* vm = p->p_vmspace;
    if (vm->vm_refcnt == 1)
        (void)vm_map_remove(&vm->vm_map, VM_MIN_ADDRESS, USRSTACK);
    else
        vmspace_exec(&p->p_vmspace, p == curproc);
    vm = p->p_vmspace;
    if (vm_map_stack(&vm->vm_map, USRSTACK_BOTTOM, MAXSSIZ, VM_PROT_ALL, VM_PROT_ALL, 0) != KERN_SUCCESS)
        return ENOMEM;
    vm->vm_ssize = SSIZ_PAGES;
    vm->vm_maxsaddr = reinterpret_cast<caddr_t>(USRSTACK_BOTTOM);
    return 0;
}

}  // namespace rk
