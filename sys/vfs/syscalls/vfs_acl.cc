// The access-control-list calls by path and by descriptor. The kernel only carries the list
// between the caller and the file system's operations; the list is copied in before the file
// system sees it, so a bad pointer never reaches it.
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/proc/proc.h"
#include "kern/syscall/sysargs.h"
#include "kern/systm.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

constexpr int ACL_MAX_ENTRIES = 32;

struct acl_entry {
    uint32_t ae_tag;
    uint32_t ae_id;
    uint32_t ae_perm;
};

struct acl {
    uint32_t acl_cnt;
    acl_entry acl_entry_[ACL_MAX_ENTRIES];
};
static_assert(sizeof(acl) == 388);

int vacl_get_acl(proc* p, vnode* vp, int type, void* uaclp) {
    acl inkernel = {};
    int error = VOP_GETACL(vp, type, &inkernel, proc_ucred(p), p);
    if (error == 0) error = copyout(&inkernel, uaclp, sizeof inkernel);
    return error;
}

// A null list deletes.
int vacl_set(proc* p, vnode* vp, int type, acl* kacl) {
    (void)VOP_LEASE(vp, p, proc_ucred(p), LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    int error = VOP_SETACL(vp, type, kacl, proc_ucred(p), p);
    VOP_UNLOCK(vp, 0, p);
    return error;
}

int vacl_set_acl(proc* p, vnode* vp, int type, void* uaclp) {
    acl inkernel;
    if (int error = copyin(uaclp, &inkernel, sizeof inkernel); error != 0) return error;
    return vacl_set(p, vp, type, &inkernel);
}

int vacl_delete(proc* p, vnode* vp, int type, void*) { return vacl_set(p, vp, type, nullptr); }

int vacl_aclcheck(proc* p, vnode* vp, int type, void* uaclp) {
    acl inkernel;
    if (int error = copyin(uaclp, &inkernel, sizeof inkernel); error != 0) return error;
    return VOP_ACLCHECK(vp, type, &inkernel, proc_ucred(p), p);
}

using vacl_fn = int (*)(proc*, vnode*, int, void*);

int by_path(proc* p, const char* path, int type, void* uaclp, vacl_fn fn) {
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_USERSPACE, path, p);
    if (int error = namei(&nd); error != 0) return error;
    int error = fn(p, nd.ni_vp, type, uaclp);
    NDFREE(&nd, 0);
    return error;
}

int by_fd(proc* p, uint32_t fd, int type, void* uaclp, vacl_fn fn) {
    file* fp;
    if (int error = getvnode(p->p_fd, fd, &fp); error != 0) return error;
    return fn(p, static_cast<vnode*>(fp->f_data), type, uaclp);
}

}  // namespace

int __acl_get_file(proc* p, __acl_get_file_args* uap) { return by_path(p, uap->path, uap->type, uap->aclp, vacl_get_acl); }
int __acl_set_file(proc* p, __acl_set_file_args* uap) { return by_path(p, uap->path, uap->type, uap->aclp, vacl_set_acl); }
int __acl_get_fd(proc* p, __acl_get_fd_args* uap) { return by_fd(p, uap->filedes, uap->type, uap->aclp, vacl_get_acl); }
int __acl_set_fd(proc* p, __acl_set_fd_args* uap) { return by_fd(p, uap->filedes, uap->type, uap->aclp, vacl_set_acl); }
int __acl_delete_file(proc* p, __acl_delete_file_args* uap) { return by_path(p, uap->path, uap->type, nullptr, vacl_delete); }
int __acl_delete_fd(proc* p, __acl_delete_fd_args* uap) { return by_fd(p, uap->filedes, uap->type, nullptr, vacl_delete); }
int __acl_aclcheck_file(proc* p, __acl_aclcheck_file_args* uap) {
    return by_path(p, uap->path, uap->type, uap->aclp, vacl_aclcheck);
}
int __acl_aclcheck_fd(proc* p, __acl_aclcheck_fd_args* uap) {
    return by_fd(p, uap->filedes, uap->type, uap->aclp, vacl_aclcheck);
}

}  // namespace rk
