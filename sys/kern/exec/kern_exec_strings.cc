// The argument and environment strings of an execve: taken from the caller into the string
// area, then laid out on the new program's stack under the process-strings record.
#include "kern/errno.h"
#include "kern/exec/imgact.h"
#include "kern/syscall/sysent.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t BAD_POINTER = ~0u;  // what fuword returns for an unreadable word

uint32_t fetch_pointer(uint32_t uaddr) { return static_cast<uint32_t>(fuword(reinterpret_cast<void*>(uaddr))); }

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

}  // namespace

int exec_add_string(image_params* imgp, const char* s, uio_seg seg) {
    size_t length = 0;
    int error;
    if (seg == UIO_SYSSPACE) {
        length = strlen(s) + 1;
        error = length > static_cast<size_t>(imgp->stringspace) ? ENAMETOOLONG : 0;
        if (error == 0) memcpy(imgp->stringp, s, length);
    } else {
        error = copyinstr(s, imgp->stringp, imgp->stringspace, &length);
    }
    if (error != 0) return error == ENAMETOOLONG ? E2BIG : error;
    imgp->stringp += length;
    imgp->stringspace -= static_cast<int32_t>(length);
    return 0;
}

int exec_extract_strings(image_params* imgp) {
    uint32_t argv = imgp->uap->argv, envv = imgp->uap->envv;
    if (argv != 0) {
        uint32_t argp = fetch_pointer(argv);
        if (argp == BAD_POINTER) return EFAULT;
        if (argp != 0) argv += 4;  // argument zero: the override takes its place
        if (imgp->argv0 != 0) argp = imgp->argv0;
        for (; argp != 0; argp = fetch_pointer(argv), argv += 4) {
            if (argp == BAD_POINTER) return EFAULT;
            if (int error = exec_add_string(imgp, reinterpret_cast<const char*>(argp), UIO_USERSPACE)) return error;
            imgp->argc++;
        }
    }
    imgp->endargs = imgp->stringp;
    if (envv != 0) {
        for (uint32_t envp; (envp = fetch_pointer(envv)) != 0; envv += 4) {
            if (envp == BAD_POINTER) return EFAULT;
            if (int error = exec_add_string(imgp, reinterpret_cast<const char*>(envp), UIO_USERSPACE)) return error;
            imgp->envc++;
        }
    }
    return 0;
}

exec_stack_layout exec_stack_layout_for(uint32_t szsigcode, uint32_t string_bytes, int argc, int envc,
                                        bool auxargs) {
    exec_stack_layout l;
    l.sigcode = PS_STRINGS - szsigcode;
    // The program's stack starts below the trampoline's page, the rest of that page spare: once
    // the trampoline has run, every store on its page is checked as self-modifying code, which
    // costs emulators (and the Pentium 4) dearly on each call that writes the stack.
    l.strings = trunc_page(l.sigcode - SPARE_USRSPACE) - round4(string_bytes);
    uint32_t below = l.strings - (auxargs ? AUXARGS_WORDS * 4 : 0);
    l.vector = below - static_cast<uint32_t>(argc + 1 + envc + 1) * 4;
    l.envvector = l.vector + static_cast<uint32_t>(argc + 1) * 4;
    return l;
}

namespace {

// One vector of n pointers to consecutive strings starting at kernel address *src (copied
// to user address *dst), then a null; advances both past the strings.
void put_vector(uint32_t vec, int n, const char** src, uint32_t* dst) {
    for (int i = 0; i < n; i++, vec += 4) {
        (void)suword(reinterpret_cast<void*>(vec), static_cast<long>(*dst));
        size_t len = strlen(*src) + 1;
        *src += len;
        *dst += static_cast<uint32_t>(len);
    }
    (void)suword(reinterpret_cast<void*>(vec), 0);
}

}  // namespace

uint32_t* exec_copyout_strings(image_params* imgp) {
    const sysvec* sv = imgp->proc->p_sysent;
    uint32_t szsigcode = sv->sv_szsigcode != nullptr ? *sv->sv_szsigcode : 0;
    uint32_t string_bytes = ARG_MAX - static_cast<uint32_t>(imgp->stringspace);
    exec_stack_layout l = exec_stack_layout_for(szsigcode, string_bytes, imgp->argc, imgp->envc,
                                                imgp->auxargs != nullptr);
    // The new stack is fresh and ours: a failed copy here means the map is broken, and the
    // process dies at its first instruction anyway.
    if (szsigcode != 0) (void)copyout(sv->sv_sigcode, reinterpret_cast<void*>(l.sigcode), szsigcode);
    (void)copyout(imgp->stringbase, reinterpret_cast<void*>(l.strings), string_bytes);
    const char* src = imgp->stringbase;
    uint32_t dst = l.strings;
    put_vector(l.vector, imgp->argc, &src, &dst);
    put_vector(l.envvector, imgp->envc, &src, &dst);
    ps_strings rec = {l.vector, imgp->argc, l.envvector, imgp->envc};
    (void)copyout(&rec, reinterpret_cast<void*>(PS_STRINGS), sizeof rec);
    return reinterpret_cast<uint32_t*>(l.vector);
}

}  // namespace rk
