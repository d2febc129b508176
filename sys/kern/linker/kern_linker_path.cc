// Module files along kern.module_path: the first directory holding NAME is where it is
// loaded from; the file's bytes are read whole and handed to a class's loader, which lays
// them out in a block of its own.
#include "kern/linker/link_elf.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "machine/globaldata.h"
#include "vfs/lookup/namei.h"
#include "vfs/vnode/vnode.h"

namespace rk {

char linker_path[1024] = "/;/boot/;/modules/";
SYSCTL_STRING(_kern, OID_AUTO, module_path, CTLFLAG_RW, linker_path, sizeof linker_path);

namespace {

proc* lookup_proc() { return curproc != nullptr ? curproc : &proc0; }

// The vnode at path with one reference, unlocked; null when there is none.
vnode* find_file(const char* path) {
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, path, lookup_proc());
    if (namei(&nd) != 0) return nullptr;
    return nd.ni_vp;
}

}  // namespace

char* linker_search_path(const char* name) {
    // A name with a directory in it is taken as it stands.
    if (strchr(name, '/') != nullptr) {
        vnode* vp = find_file(name);
        if (vp == nullptr) return nullptr;
        vrele(vp);
        return linker_strdup(name);
    }
    size_t namelen = strlen(name);
    for (const char* dir = linker_path; *dir != '\0';) {
        const char* end = strchr(dir, ';');
        size_t dirlen = end != nullptr ? static_cast<size_t>(end - dir) : strlen(dir);
        bool slash = dirlen > 0 && dir[dirlen - 1] == '/';
        size_t len = dirlen + (slash ? 0 : 1) + namelen;
        if (dirlen > 0 && len < MAXPATHLEN_KLD) {
            auto* path = static_cast<char*>(malloc(len + 1, M_LINKER, M_WAITOK));
            memcpy(path, dir, dirlen);
            if (!slash) path[dirlen] = '/';
            memcpy(path + len - namelen, name, namelen + 1);
            if (vnode* vp = find_file(path); vp != nullptr) {
                vrele(vp);
                return path;
            }
            free(path, M_LINKER);
        }
        dir += dirlen;
        if (*dir == ';') dir++;
    }
    return nullptr;
}

int linker_read_file(const char* filename, void** bufp, size_t* lenp) {
    char* path = linker_search_path(filename);
    if (path == nullptr) return ENOENT;
    vnode* vp = find_file(path);
    free(path, M_LINKER);
    if (vp == nullptr) return ENOENT;
    proc* p = lookup_proc();
    int error = vn_lock(vp, LK_SHARED | LK_RETRY, p);
    if (error != 0) {
        vrele(vp);
        return error;
    }
    vattr va;
    if (vp->v_type != VREG) error = ENOEXEC;
    if (error == 0) error = VOP_GETATTR(vp, &va, nullptr, p);
    // The object is read whole: the loaders check it against its own length.
    if (error == 0 && (va.va_size == 0 || va.va_size > LINK_ELF_MAX_IMAGE)) error = ENOEXEC;
    void* buf = nullptr;
    int len = 0;
    if (error == 0) {
        len = static_cast<int>(va.va_size);
        buf = malloc(static_cast<unsigned long>(len), M_LINKER, M_WAITOK);
        int resid = 0;
        error = vn_rdwr(UIO_READ, vp, buf, len, 0, UIO_SYSSPACE, IO_NODELOCKED, nullptr, &resid, p);
        if (error == 0 && resid != 0) error = ENOEXEC;
    }
    VOP_UNLOCK(vp, 0, p);
    vrele(vp);
    if (error != 0) {
        if (buf != nullptr) free(buf, M_LINKER);
        return error;
    }
    *bufp = buf;
    *lenp = static_cast<size_t>(len);
    return 0;
}

int link_elf_load_file(const char* filename, linker_file_t* result) {
    void* buf;
    size_t len;
    if (int error = linker_read_file(filename, &buf, &len)) return error;
    int error = link_elf_load_image(linker_basename(filename), buf, len, &link_elf_file_ops, nullptr, result);
    free(buf, M_LINKER);
    return error;
}

}  // namespace rk
