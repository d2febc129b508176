// The module and kernel-linker system calls. Load addresses (kldstat's address, kldsym's
// values) are the superuser's only: they would tell others where kernel code lies.
#include "kern/cred/jail.h"
#include "kern/cred/ucred.h"
#include "kern/linker/linker.h"
#include "kern/proc/proc.h"
#include "kern/syscall/sysargs.h"
#include "kern/systm.h"

namespace rk {

namespace {

// A module's id, 0 for none.
int id_or_zero(module_t mod) { return mod != nullptr ? mod->id : 0; }

int may_change(proc* p) {
    if (securelevel > 0) return EPERM;
    return suser(p);
}

// The superuser outside a jail, asked without marking the process as having used the privilege.
bool privileged(proc* p) {
    const cred* cr = proc_ucred(p);
    return cr != nullptr && cr->cr_uid == 0 && !jailed(p);
}

// A path from user space into buf; 0 or the copy's error (ENAMETOOLONG past len).
int user_path(const char* upath, char* buf, size_t len) {
    size_t done;
    return copyinstr(upath, buf, len, &done);
}

}  // namespace

int modnext(proc* p, modnext_args* uap) {
    p->p_retval[0] = -1;
    if (uap->modid == 0) {
        p->p_retval[0] = id_or_zero(modules.first());
        return 0;
    }
    module_t mod = module_lookupbyid(uap->modid);
    if (mod == nullptr) return ENOENT;
    p->p_retval[0] = id_or_zero(module_list::next(mod));
    return 0;
}

int modfnext(proc* p, modfnext_args* uap) {
    p->p_retval[0] = -1;
    module_t mod = module_lookupbyid(uap->modid);
    if (mod == nullptr) return ENOENT;
    p->p_retval[0] = id_or_zero(module_getfnext(mod));
    return 0;
}

int modstat(proc* p, modstat_args* uap) {
    int32_t vers;
    if (module_lookupbyid(uap->modid) == nullptr) return ENOENT;
    if (int error = copyin(&uap->stat->version, &vers, sizeof(vers))) return error;
    module_stat st;
    if (int error = module_stat_fill(uap->modid, vers, &st)) return error;
    size_t len = vers == MODULE_STAT_V2 ? sizeof(st) : MODULE_STAT_V1;
    if (int error = copyout(&st, uap->stat, len)) return error;
    p->p_retval[0] = 0;
    return 0;
}

int modfind(proc* p, modfind_args* uap) {
    char name[MAXMODNAME + 1];
    p->p_retval[0] = -1;
    if (int error = user_path(uap->name, name, sizeof(name))) return error;
    module_t mod = module_lookupbyname(name);
    if (mod == nullptr) return ENOENT;
    p->p_retval[0] = mod->id;
    return 0;
}

int kldload(proc* p, kldload_args* uap) {
    p->p_retval[0] = -1;
    if (int error = may_change(p)) return error;
    char path[MAXPATHLEN_KLD];
    if (int error = user_path(uap->file, path, sizeof(path))) return error;
    if (linker_find_file_by_name(linker_basename(path)) != nullptr) return EEXIST;
    linker_file_t lf;
    if (int error = linker_load_file(path, &lf)) return error;
    lf->userrefs++;
    p->p_retval[0] = lf->id;
    return 0;
}

int kldunload(proc* p, kldunload_args* uap) {
    if (int error = may_change(p)) return error;
    linker_file_t lf = linker_find_file_by_id(uap->fileid);
    if (lf == nullptr) return ENOENT;
    if (lf->userrefs == 0) {
        printf("linkerunload: attempt to unload file that was loaded by the kernel\n");
        return EBUSY;
    }
    lf->userrefs--;
    int error = linker_file_unload(lf);
    if (error != 0) lf->userrefs++;
    return error;
}

int kldfind(proc* p, kldfind_args* uap) {
    p->p_retval[0] = -1;
    char path[MAXPATHLEN_KLD];
    if (int error = user_path(uap->file, path, sizeof(path))) return error;
    linker_file_t lf = linker_find_file_by_name(linker_basename(path));
    if (lf == nullptr) return ENOENT;
    p->p_retval[0] = lf->id;
    return 0;
}

int kldnext(proc* p, kldnext_args* uap) {
    if (uap->fileid == 0) {
        p->p_retval[0] = linker_files.first() != nullptr ? linker_files.first()->id : 0;
        return 0;
    }
    linker_file_t lf = linker_find_file_by_id(uap->fileid);
    if (lf == nullptr) return ENOENT;
    linker_file_t next = linker_file_list::next(lf);
    p->p_retval[0] = next != nullptr ? next->id : 0;
    return 0;
}

int kldfirstmod(proc* p, kldfirstmod_args* uap) {
    linker_file_t lf = linker_find_file_by_id(uap->fileid);
    if (lf == nullptr) return ENOENT;
    p->p_retval[0] = id_or_zero(lf->modules.first());
    return 0;
}

int kldstat(proc* p, kldstat_args* uap) {
    linker_file_t lf = linker_find_file_by_id(uap->fileid);
    if (lf == nullptr) return ENOENT;
    int32_t vers;
    if (int error = copyin(&uap->stat->version, &vers, sizeof(vers))) return error;
    if (vers != static_cast<int32_t>(sizeof(kld_file_stat))) return EINVAL;
    kld_file_stat st{};
    st.version = vers;
    strlcpy(st.name, lf->filename, sizeof(st.name));
    st.refs = lf->refs;
    st.id = lf->id;
    if (privileged(p)) st.address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lf->address));
    st.size = static_cast<uint32_t>(lf->size);
    if (int error = copyout(&st, uap->stat, sizeof(st))) return error;
    p->p_retval[0] = 0;
    return 0;
}

int kldsym(proc* p, kldsym_args* uap) {
    kld_sym_lookup req;
    if (int error = copyin(uap->data, &req, sizeof(req))) return error;
    if (req.version != static_cast<int32_t>(sizeof(req)) || uap->cmd != KLDSYM_LOOKUP) return EINVAL;
    if (!privileged(p)) return EPERM;
    char name[MAXPATHLEN_KLD];
    if (int error = user_path(reinterpret_cast<const char*>(static_cast<uintptr_t>(req.symname)), name, sizeof(name)))
        return error;
    auto lookup = [&](linker_file_t lf) {
        c_linker_sym_t sym;
        linker_symval val;
        if (lf->ops->lookup_symbol(lf, name, &sym) != 0 || lf->ops->symbol_values(lf, sym, &val) != 0) return false;
        req.symvalue = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(val.value));
        req.symsize = static_cast<uint32_t>(val.size);
        return true;
    };
    bool found = false;
    if (uap->fileid != 0) {
        linker_file_t lf = linker_find_file_by_id(uap->fileid);
        if (lf == nullptr) return ENOENT;
        found = lookup(lf);
    } else {
        for (linker_file* lf : linker_files)
            if ((found = lookup(lf))) break;
    }
    if (!found) return ENOENT;
    return copyout(&req, uap->data, sizeof(req));
}

}  // namespace rk
