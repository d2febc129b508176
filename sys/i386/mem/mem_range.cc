// Memory-type ranges seen from above: the installed driver's table and operations, and the
// memory device's get and set ioctls. Changing a range is the superuser's, on a write open.
#include "i386/mem/mem_range.h"

#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/systm.h"

namespace rk {

mem_range_softc mem_range_sc;

int mem_range_attr_get(mem_range_desc* mrd, int* count) {
    if (mem_range_sc.mr_op == nullptr) return EOPNOTSUPP;
    if (*count == 0) {
        *count = mem_range_sc.mr_ndesc;
        return 0;
    }
    int n = *count < mem_range_sc.mr_ndesc ? *count : mem_range_sc.mr_ndesc;
    bcopy(mem_range_sc.mr_desc, mrd, static_cast<size_t>(n) * sizeof(mem_range_desc));
    return 0;
}

int mem_range_attr_set(mem_range_desc* mrd, int* arg) {
    if (mem_range_sc.mr_op == nullptr) return EOPNOTSUPP;
    return mem_range_sc.mr_op->set(&mem_range_sc, mrd, arg);
}

static int memrange_get(mem_range_op* mo) {
    if (mem_range_sc.mr_op == nullptr) return EOPNOTSUPP;
    int ndesc = mem_range_sc.mr_ndesc;
    if (ndesc == 0) return ENXIO;
    int n = mo->mo_arg[0] < ndesc ? mo->mo_arg[0] : ndesc;
    if (n <= 0) {
        mo->mo_arg[0] = ndesc;
        return 0;
    }
    size_t size = static_cast<size_t>(n) * sizeof(mem_range_desc);
    auto* buf = static_cast<mem_range_desc*>(malloc(size, M_MEMDESC, M_WAITOK));
    int error = mem_range_attr_get(buf, &n);
    if (error == 0) error = copyout(buf, mo->mo_desc, size);
    free(buf, M_MEMDESC);
    if (error == 0) mo->mo_arg[0] = n;
    return error;
}

static int memrange_set(mem_range_op* mo, int fflags, proc* p) {
    // Changing how memory is cached can corrupt anything: only the superuser, and only
    // through a descriptor opened for writing.
    if ((fflags & FWRITE) == 0) return EBADF;
    if (int error = suser(p)) return error;
    mem_range_desc d;
    if (int error = copyin(mo->mo_desc, &d, sizeof d)) return error;
    d.mr_owner[MEM_RANGE_OWNER_LEN - 1] = '\0';
    return mem_range_attr_set(&d, &mo->mo_arg[0]);
}

int mem_range_ioctl(u_long cmd, void* data, int fflags, proc* p) {
    auto* mo = static_cast<mem_range_op*>(data);
    switch (cmd) {
    case MEMRANGE_GET: return memrange_get(mo);
    case MEMRANGE_SET: return memrange_set(mo, fflags, p);
    default: return ENOTTY;
    }
}

}  // namespace rk
