// The handlers of empty and free system-call slots, the kernel's own ABI descriptor, and the
// installing of loadable system calls into the free slots. Registration runs in process
// context with the table not in use by the caller; nothing else guards the table.
#include "kern/syscall/kern_syscalls.h"

#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"

namespace rk {

int nosys(proc* p, void*) {
    psignal(p, SIGSYS);
    return EINVAL;
}

int lkmnosys(proc* p, void* uap) { return nosys(p, uap); }

sysvec native_sysvec = {SYS_MAXSYSCALL, sysent, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, "native"};

int syscall_register(int* offset, const sysent_entry* new_sysent, sysent_entry* old_sysent) {
    if (*offset == SYSCALL_ANY_SLOT) {
        int i = 1;
        while (i < SYS_MAXSYSCALL && sysent[i].sy_call != lkmnosys) i++;
        if (i == SYS_MAXSYSCALL) return ENFILE;
        *offset = i;
    } else if (static_cast<u_int>(*offset) >= static_cast<u_int>(SYS_MAXSYSCALL)) {
        return EINVAL;
    } else if (sysent[*offset].sy_call != lkmnosys) {
        return EEXIST;
    }
    *old_sysent = sysent[*offset];
    sysent[*offset] = *new_sysent;
    return 0;
}

int syscall_deregister(const int* offset, const sysent_entry* old_sysent) {
    if (*offset != 0) sysent[*offset] = *old_sysent;
    return 0;
}

int syscall_module_handler(module_t mod, int what, void* arg) {
    auto* data = static_cast<syscall_module_data*>(arg);
    int error;
    switch (what) {
    case MOD_LOAD:
        error = syscall_register(data->offset, data->new_sysent, &data->old_sysent);
        if (error != 0) return error;
        module_setspecific(mod, data->offset);
        break;
    case MOD_UNLOAD:
        if (data->chainevh != nullptr) {
            error = data->chainevh(mod, what, data->chainarg);
            if (error != 0) return error;
        }
        return syscall_deregister(data->offset, &data->old_sysent);
    default: break;
    }
    return data->chainevh != nullptr ? data->chainevh(mod, what, data->chainarg) : 0;
}

// The trivial operations of operation tables.
int eopnotsupp() { return EOPNOTSUPP; }
int einval() { return EINVAL; }
int nullop() { return 0; }

}  // namespace rk
