// The system-call table and its ABI descriptor. A handler takes the calling process and the
// argument words copied from the user stack (`uap`, the call's record generated from
// sys/kern/syscall/syscalls.tbl, kern/syscall/sysargs.h); it leaves its results in p->p_retval[0..1] and
// returns 0 or an error number (ERESTART: run the call again; EJUSTRETURN: leave the frame as
// it is). A call listed without argument types keeps an untyped handler of exactly the
// sy_call_t signature in namespace rk; not linked in, it runs nosys.
#pragma once

#include "kern/errno.h"
#include "kern/types.h"

namespace rk {

struct proc;

using sy_call_t = int(proc* p, void* uap);

struct sysent_entry {
    uint32_t sy_narg;  // low 16 bits: argument words; bit 16: the call never fails
    sy_call_t* sy_call;  // null: nosys
};

constexpr uint32_t SYF_ARGMASK = 0xffff;
constexpr uint32_t SYF_NOFAIL = 0x10000;
constexpr int SYS_MAXSYSCALL = 364;

struct trapframe;
struct image_params;
struct vnode;

// The ABI descriptor of one executable format.
struct sysvec {
    int sv_size;  // entries in sv_table
    const sysent_entry* sv_table;
    uint32_t sv_mask;  // call-number mask, 0: none
    int sv_sigsize;
    const int* sv_sigtbl;
    int sv_errsize;
    const int* sv_errtbl;
    int (*sv_transtrap)(int sig, int code);
    // Optional argument fetcher: fills the call number and the parameter pointer.
    void (*sv_prepsyscall)(trapframe* f, int* args, u_int* code, caddr_t* params);
    const char* sv_name;
    // Program execution: the stack fix-up after the strings (null: push argc), the signal
    // trampoline copied below the process-strings record, the core-file writer (limit in
    // bytes) and an activator to try before the list.
    void (*sv_fixup)(uint32_t** stack_base, image_params* imgp);
    const char* sv_sigcode;
    const uint32_t* sv_szsigcode;
    int (*sv_coredump)(proc* p, vnode* vp, int64_t limit);
    int (*sv_imgact_try)(image_params* imgp);
};

extern sysent_entry sysent[SYS_MAXSYSCALL];
extern sysvec native_sysvec;  // the kernel's own ABI
extern sysvec elf_oakvale_sysvec;
extern sysvec aout_sysvec;

int nosys(proc* p, void* uap);
int lkmnosys(proc* p, void* uap);

}  // namespace rk
