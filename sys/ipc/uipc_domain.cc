// Protocol domains: the registered-domain list and the header-size limits.
// Registration arrives with the domains themselves.
#include "ipc/domain.h"
#include "kern/sysctl.h"

namespace rk {

SYSCTL_DECL(_kern_ipc);

domain* domains;
int max_linkhdr;
int max_protohdr;
int max_hdr;
int max_datalen;
SYSCTL_INT(_kern_ipc, OID_AUTO, max_linkhdr, CTLFLAG_RW, &max_linkhdr, 0);
SYSCTL_INT(_kern_ipc, OID_AUTO, max_protohdr, CTLFLAG_RW, &max_protohdr, 0);
SYSCTL_INT(_kern_ipc, OID_AUTO, max_hdr, CTLFLAG_RW, &max_hdr, 0);
SYSCTL_INT(_kern_ipc, OID_AUTO, max_datalen, CTLFLAG_RW, &max_datalen, 0);

}  // namespace rk
