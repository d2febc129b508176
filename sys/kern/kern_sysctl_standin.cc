// Stand-in until the sysctl tree lands: serves kern.ostype, kern.osrelease, kern.hostname
// (a jailed process's is its prison's) and hw.machine, with the old-length rule (a short
// buffer gets what fits and ENOMEM) and writes of kern.hostname by the superuser.
#include "kern/jail.h"
#include "kern/sysctl_standin.h"
#include "kern/systm.h"
#include "kern/ucred.h"

namespace rk {

char ostype[] = "VANTO";
char osrelease[] = "1.0";
char machine[] = "i386";
char hostname[256];
char domainname[256];
int hostid;

static char* leaf(proc* p, const int* name, u_int namelen, size_t* size) {
    if (namelen != 2) return nullptr;
    *size = 0;
    if (name[0] == CTL_KERN && name[1] == KERN_OSTYPE) return ostype;
    if (name[0] == CTL_KERN && name[1] == KERN_OSRELEASE) return osrelease;
    if (name[0] == CTL_HW && name[1] == HW_MACHINE) return machine;
    if (name[0] == CTL_KERN && name[1] == KERN_HOSTNAME) {
        *size = sizeof hostname;
        return p != nullptr && jailed(p) ? p->p_prison->pr_host : hostname;
    }
    return nullptr;
}

static int copy_old(int user, const void* from, void* to, size_t len) {
    if (user) return copyout(from, to, len);
    memcpy(to, from, len);
    return 0;
}

static int copy_new(int user, const void* from, void* to, size_t len) {
    if (user) return copyin(from, to, len);
    memcpy(to, from, len);
    return 0;
}

static int sysctl_string(proc* p, int* name, u_int namelen, void* old, size_t* oldlenp, int user, const void* newp,
                         size_t newlen) {
    size_t size = 0;
    char* s = leaf(p, name, namelen, &size);
    if (s == nullptr) return ENOENT;
    int error = 0;
    if (old != nullptr) {
        size_t len = strlen(s) + 1, room = *oldlenp;
        size_t n = len < room ? len : room;
        error = copy_old(user, s, old, n);
        *oldlenp = n;
        if (error == 0 && n < len) error = ENOMEM;
    }
    if (error != 0 || newp == nullptr) return error;
    if (size == 0) return EPERM;
    if (p != nullptr && jailed(p) && jail_set_hostname_allowed == 0) return EPERM;
    if (p != nullptr)
        if (int e = suser_xxx(nullptr, p, PRISON_ROOT)) return e;
    if (newlen >= size) return EINVAL;
    char buf[256];
    if (int e = copy_new(user, newp, buf, newlen)) return e;
    buf[newlen] = '\0';
    memcpy(s, buf, newlen + 1);
    return 0;
}

int kernel_sysctl(proc* p, int* name, u_int namelen, void* old, size_t* oldlenp, const void* newp, size_t newlen,
                  size_t* retval) {
    int error = sysctl_string(p, name, namelen, old, oldlenp, 0, newp, newlen);
    if (retval != nullptr) *retval = oldlenp != nullptr ? *oldlenp : 0;
    return error;
}

int userland_sysctl(proc* p, int* name, u_int namelen, void* old, size_t* oldlenp, int inkernel, const void* newp,
                    size_t newlen, size_t* retval) {
    int error = sysctl_string(p, name, namelen, old, oldlenp, !inkernel, newp, newlen);
    if (retval != nullptr) *retval = oldlenp != nullptr ? *oldlenp : 0;
    return error;
}

}  // namespace rk
