// The old kernel-information call: operations mapped onto sysctl paths, plus the system
// information record built here. Runs in the calling process; sysctl requests take the lock.
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

// Old operations (operation & 0xff00).
enum : int {
    KINFO_PROC = 0x0000, KINFO_RT = 0x0100, KINFO_VNODE = 0x0200, KINFO_FILE = 0x0300,
    KINFO_METER = 0x0400, KINFO_LOADAVG = 0x0500, KINFO_CLOCKRATE = 0x0600, KINFO_SYSINFO = 0x6500,
};

constexpr size_t SYSINFO_SIZE = 92;
constexpr size_t SYSINFO_MACHINE_AT = 0, SYSINFO_OSTYPE_AT = 32, SYSINFO_OSRELEASE_AT = 36;

static void put_word(char* rec, size_t at, uint32_t v) { memcpy(rec + at, &v, sizeof v); }

// The system information record and its three texts; the size copied goes to *size.
static int getkerninfo_sysinfo(ogetkerninfo_args* a, size_t* size) {
    size_t ostype_len = strlen(ostype) + 1, release_len = strlen(osrelease) + 1, machine_len = strlen(machine) + 1;
    size_t total = SYSINFO_SIZE + ostype_len + release_len + machine_len;
    if (a->where == nullptr) {
        *size = total;
        return 0;
    }
    size_t want = 0;
    int error = copyin(a->size, &want, sizeof want);
    if (error != 0) return error;
    *size = want < total ? want : total;

    char rec[SYSINFO_SIZE] = {};
    put_word(rec, SYSINFO_OSTYPE_AT, SYSINFO_SIZE);
    put_word(rec, SYSINFO_OSRELEASE_AT, static_cast<uint32_t>(SYSINFO_SIZE + ostype_len));
    put_word(rec, SYSINFO_MACHINE_AT, static_cast<uint32_t>(SYSINFO_SIZE + ostype_len + release_len));
    const struct {
        const char* data;
        size_t len;
    } parts[] = {{rec, SYSINFO_SIZE}, {ostype, ostype_len}, {osrelease, release_len}, {machine, machine_len}};
    size_t at = 0;
    for (const auto& part : parts) {
        if (at >= *size) break;
        size_t n = part.len < *size - at ? part.len : *size - at;
        error = copyout(part.data, a->where + at, n);
        if (error != 0) return error;
        at += n;
    }
    return 0;
}

int ogetkerninfo(proc* p, ogetkerninfo_args* a) {
    // Fixed two-part paths of the plain operations, by operation >> 8.
    static const int fixed[7][2] = {
        {}, {}, {CTL_KERN, 13}, {CTL_KERN, 15}, {CTL_VM, 1}, {CTL_VM, 2}, {CTL_KERN, 12},
    };
    int name[6] = {};
    u_int namelen = 2;
    size_t size = 0;
    int error;
    int op = a->op & 0xff00;
    if (op == KINFO_PROC) {
        int path[] = {CTL_KERN, 14, a->op & 0xff, a->arg};
        memcpy(name, path, sizeof path);
        namelen = 4;
    } else if (op == KINFO_RT) {
        int path[] = {CTL_NET, 17, 0, (a->op >> 16) & 0xff, a->op & 0xff, a->arg};
        memcpy(name, path, sizeof path);
        namelen = 6;
    } else if (op >= KINFO_VNODE && op <= KINFO_CLOCKRATE) {
        memcpy(name, fixed[op >> 8], sizeof fixed[0]);
    } else if (op == KINFO_SYSINFO) {
        namelen = 0;
    } else {
        return EOPNOTSUPP;
    }
    if (namelen == 0)
        error = getkerninfo_sysinfo(a, &size);
    else
        error = userland_sysctl(p, name, namelen, a->where, a->size, 0, nullptr, 0, &size);
    if (error != 0) return error;
    p->p_retval[0] = static_cast<int32_t>(size);
    if (a->size != nullptr) error = copyout(&size, a->size, sizeof size);
    return error;
}

}  // namespace rk
