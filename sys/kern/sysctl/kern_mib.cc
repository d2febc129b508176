// The top-level sysctl nodes and the kernel's identity and fixed limits hung on them.
// Values change only through sysctl requests, which the request lock serialises.
#include "kern/cred/jail.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

SYSCTL_NODE(, CTL_KERN, kern, CTLFLAG_RW, nullptr);
SYSCTL_NODE(, CTL_VM, vm, CTLFLAG_RW, nullptr);
SYSCTL_NODE(, CTL_VFS, vfs, CTLFLAG_RW, nullptr);
SYSCTL_NODE(, CTL_NET, net, CTLFLAG_RW, nullptr);
SYSCTL_NODE(, CTL_DEBUG, debug, CTLFLAG_RW, nullptr);
SYSCTL_NODE(, CTL_HW, hw, CTLFLAG_RW, nullptr);
SYSCTL_NODE(, CTL_MACHDEP, machdep, CTLFLAG_RW, nullptr);
SYSCTL_NODE(, CTL_USER, user, CTLFLAG_RW, nullptr);
SYSCTL_NODE(, CTL_P1003_1B, p1003_1b, CTLFLAG_RW, nullptr);
SYSCTL_NODE(, OID_AUTO, compat, CTLFLAG_RW, nullptr);
SYSCTL_NODE(, OID_AUTO, jail, CTLFLAG_RW, nullptr);

char ostype[] = "VANTO";
char osrelease[] = "1.0";
char machine[] = "i386";
static char machine_arch[] = "i386";
char hostname[256];
char domainname[256];
int hostid;
int osreldate = 420001;
int jail_set_hostname_allowed = 1;  // jail.set_hostname_allowed
int jail_socket_unixiproute_only = 1;  // jail.socket_unixiproute_only

SYSCTL_STRING(_kern, KERN_OSTYPE, ostype, CTLFLAG_RD, ostype, 0);
SYSCTL_STRING(_kern, KERN_OSRELEASE, osrelease, CTLFLAG_RD, osrelease, 0);
SYSCTL_INT(_kern, KERN_OSREV, osrevision, CTLFLAG_RD, nullptr, 199506);
SYSCTL_STRING(_kern, KERN_VERSION, version, CTLFLAG_RD, version, 0);
SYSCTL_INT(_kern, KERN_MAXPROC, maxproc, CTLFLAG_RD, &maxproc, 0);
SYSCTL_INT(_kern, KERN_ARGMAX, argmax, CTLFLAG_RD, nullptr, 65536);
SYSCTL_INT(_kern, KERN_HOSTID, hostid, CTLFLAG_RW, &hostid, 0);
SYSCTL_INT(_kern, KERN_POSIX1, posix1version, CTLFLAG_RD, nullptr, 199009);
SYSCTL_INT(_kern, KERN_NGROUPS, ngroups, CTLFLAG_RD, nullptr, 16);
SYSCTL_INT(_kern, KERN_JOB_CONTROL, job_control, CTLFLAG_RD, nullptr, 1);
SYSCTL_INT(_kern, KERN_SAVED_IDS, saved_ids, CTLFLAG_RD, nullptr, 0);
SYSCTL_STRING(_kern, KERN_NISDOMAINNAME, domainname, CTLFLAG_RW, domainname, sizeof domainname);
SYSCTL_INT(_kern, KERN_OSRELDATE, osreldate, CTLFLAG_RD, &osreldate, 0);
SYSCTL_INT(_kern, KERN_MAXPROCPERUID, maxprocperuid, CTLFLAG_RW, &maxprocperuid, 0);

SYSCTL_STRING(_hw, HW_MACHINE, machine, CTLFLAG_RD, machine, 0);
SYSCTL_INT(_hw, HW_NCPU, ncpu, CTLFLAG_RD, nullptr, 1);
SYSCTL_INT(_hw, HW_BYTEORDER, byteorder, CTLFLAG_RD, nullptr, 1234);
SYSCTL_INT(_hw, HW_PAGESIZE, pagesize, CTLFLAG_RD, nullptr, 4096);
SYSCTL_STRING(_hw, HW_MACHINE_ARCH, machine_arch, CTLFLAG_RD, machine_arch, 0);

SYSCTL_INT(_jail, OID_AUTO, set_hostname_allowed, CTLFLAG_RW, &jail_set_hostname_allowed, 0);
SYSCTL_INT(_jail, OID_AUTO, socket_unixiproute_only, CTLFLAG_RW, &jail_socket_unixiproute_only, 0);

// kern.hostname: a jailed process sees and (when allowed) sets its prison's name.
static int sysctl_hostname(SYSCTL_HANDLER_ARGS) {
    char* name = hostname;
    if (req->p != nullptr && req->p->p_prison != nullptr) {
        if (jail_set_hostname_allowed == 0 && req->newptr != nullptr) return EPERM;
        name = req->p->p_prison->pr_host;
    }
    return sysctl_handle_string(oidp, name, sizeof hostname, req);
}
SYSCTL_PROC(_kern, KERN_HOSTNAME, hostname, CTLTYPE_STRING | CTLFLAG_RW | CTLFLAG_PRISON, nullptr, 0,
            sysctl_hostname, "A");

// kern.securelevel only ever rises from user space.
static int sysctl_kern_securelvl(SYSCTL_HANDLER_ARGS) {
    return sysctl_int_through(oidp, securelevel, req, [](int level) -> int {
        if (level < securelevel) return EPERM;
        securelevel = level;
        return 0;
    });
}
SYSCTL_PROC(_kern, KERN_SECURELVL, securelevel, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kern_securelvl, "I");

// user.*: what the C library asks of the kernel for sysconf and confstr.
SYSCTL_STRING(_user, 1, cs_path, CTLFLAG_RD, const_cast<char*>(""), 0);
SYSCTL_INT(_user, 2, bc_base_max, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 3, bc_dim_max, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 4, bc_scale_max, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 5, bc_string_max, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 6, coll_weights_max, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 7, expr_nest_max, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 8, line_max, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 9, re_dup_max, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 10, posix2_version, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 11, posix2_c_bind, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 12, posix2_c_dev, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 13, posix2_char_term, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 14, posix2_fort_dev, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 15, posix2_fort_run, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 16, posix2_localedef, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 17, posix2_sw_dev, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 18, posix2_upe, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 19, stream_max, CTLFLAG_RD, nullptr, 0);
SYSCTL_INT(_user, 20, tzname_max, CTLFLAG_RD, nullptr, 0);

}  // namespace rk
