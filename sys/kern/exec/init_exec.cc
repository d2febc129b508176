// Process 1 becomes the first user program: it tries each path of init_path in turn with
// execve, with the arguments (path, "-s") in single-user mode and (path, "--") otherwise.
// Runs in process 1, in the kernel, before it first enters user mode.
#include "kern/errno.h"
#include "kern/exec/imgact.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/start/kern_environment.h"
#include "kern/systm.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"

namespace rk {

void prepare_usermode();

namespace {

constexpr uint32_t INIT_ARGS_PAGE = USRSTACK - PAGE_SIZE;

// Builds (path, "-s" or "--", null) downwards from the top of the user stack with
// single-byte stores; the argument vector's user address.
uint32_t push_init_args(const char* path, size_t len) {
    uint32_t ucp = USRSTACK;
    auto put = [&ucp](char c) { (void)subyte(reinterpret_cast<void*>(--ucp), c); };
    put('\0');
    put((boothowto & RB_SINGLE) ? 's' : '-');
    put('-');
    uint32_t arg1 = ucp;
    put('\0');
    for (size_t i = len; i > 0; i--) put(path[i - 1]);
    uint32_t arg0 = ucp;
    uint32_t uap = (ucp & ~3u) - 3 * 4;
    (void)suword(reinterpret_cast<void*>(uap), static_cast<long>(arg0));
    (void)suword(reinterpret_cast<void*>(uap + 4), static_cast<long>(arg1));
    (void)suword(reinterpret_cast<void*>(uap + 8), 0);
    return uap;
}

}  // namespace

// Returns when one program was executed: the caller's return goes to user mode.
void start_init(void*) {
    proc* p = curproc;
    vmspace* vm = p->p_vmspace;
    vm_offset_t addr = INIT_ARGS_PAGE;
    if (vm_map_find(&vm->vm_map, nullptr, 0, &addr, PAGE_SIZE, false, VM_PROT_ALL, VM_PROT_ALL, 0) != KERN_SUCCESS)
        panic("init: couldn't allocate argument space");
    vm->vm_maxsaddr = reinterpret_cast<caddr_t>(addr);
    vm->vm_ssize = 1;
    if (const char* var = getenv("init_path")) {
        strncpy(init_path, var, sizeof init_path);
        init_path[sizeof init_path - 1] = '\0';
    }
    for (const char* path = init_path; *path != '\0';) {
        while (*path == ':') path++;
        if (*path == '\0') break;
        size_t len = 0;
        while (path[len] != '\0' && path[len] != ':') len++;
        if (bootverbose) printf("start_init: trying %.*s\n", static_cast<int>(len), path);
        uint32_t uap = push_init_args(path, len);
        execve_args args;
        args.fname = static_cast<uint32_t>(fuword(reinterpret_cast<void*>(uap)));
        args.argv = uap;
        args.envv = 0;
        int error = execve(p, &args);
        if (error == EJUSTRETURN || error == 0) {
            prepare_usermode();
            return;
        }
        if (error != ENOENT) printf("exec %.*s: error %d\n", static_cast<int>(len), path, error);
        path += len;
    }
    printf("init: not found in path %s\n", init_path);
    panic("no init");
}

}  // namespace rk
