// Host names, the host id, the domain name and uname. Process context only.
#include "kern/sysctl/hostname.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

static int hostname_oid[2] = {CTL_KERN, KERN_HOSTNAME};

int ogethostname(proc* p, ogethostname_args* a) {
    size_t len = a->len;
    return userland_sysctl(p, hostname_oid, 2, a->name, &len, 1, nullptr, 0, nullptr);
}

int osethostname(proc* p, osethostname_args* a) {
    if (int error = suser_xxx(nullptr, p, PRISON_ROOT)) return error;
    return userland_sysctl(p, hostname_oid, 2, nullptr, nullptr, 0, a->name, a->len, nullptr);
}

int ogethostid(proc* p, ogethostid_args*) {
    p->p_retval[0] = hostid;
    return 0;
}

int osethostid(proc* p, osethostid_args* uap) {
    if (int error = suser(p)) return error;
    hostid = uap->hostid;
    return 0;
}

int getdomainname(proc* , getdomainname_args* a) {
    size_t len = strlen(domainname) + 1;
    if (a->len < len) len = a->len;
    return copyout(domainname, a->name, len);
}

// The name is read whole before domainname changes, so a bad address leaves it intact.
int setdomainname(proc* p, setdomainname_args* a) {
    if (int error = suser(p)) return error;
    if (a->len > sizeof domainname - 1) return EINVAL;
    char name[sizeof domainname];
    if (int error = copyin(a->name, name, a->len)) return error;
    name[a->len] = '\0';
    memcpy(domainname, name, a->len + 1);
    return 0;
}

void uname_version(const char* text, char out[SYS_NMLN]) {
    const char* s = strchr(text, '#');
    if (s == nullptr) s = text + strlen(text);
    size_t n = 0;
    while (s[n] != '\0' && s[n] != ':' && n < SYS_NMLN - 1) {
        out[n] = s[n];
        n++;
    }
    out[n] = '\0';
}

// One field from the sysctl tree; a name longer than the field is cut, not an error.
static int uname_field(proc* p, int top, int leaf, char* field) {
    int oid[2] = {top, leaf};
    size_t len = SYS_NMLN;
    int error = userland_sysctl(p, oid, 2, field, &len, 1, nullptr, 0, nullptr);
    if (error != 0 && error != ENOMEM) return error;
    return subyte(field + SYS_NMLN - 1, 0) == 0 ? 0 : EFAULT;
}

int uname(proc* p, uname_args* uap) {
    utsname* u = uap->name;
    if (int error = uname_field(p, CTL_KERN, KERN_OSTYPE, u->sysname)) return error;
    if (int error = uname_field(p, CTL_KERN, KERN_HOSTNAME, u->nodename)) return error;
    if (int error = uname_field(p, CTL_KERN, KERN_OSRELEASE, u->release)) return error;
    char v[SYS_NMLN];
    uname_version(version, v);
    if (int error = copyout(v, u->version, strlen(v) + 1)) return error;
    return uname_field(p, CTL_HW, HW_MACHINE, u->machine);
}

int oquota(proc* , oquota_args*) { return ENOSYS; }

}  // namespace rk
