// Protocol domains: the registered-domain list and the header-size limits.
// Registration arrives with the domains themselves.
#include "ipc/domain.h"

namespace rk {

domain* domains;
int max_linkhdr;
int max_protohdr;
int max_hdr;
int max_datalen;

}  // namespace rk
