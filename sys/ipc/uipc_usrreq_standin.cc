// Stand-in until local sockets land: the local domain's protocol entries without their
// protocol (socket() of them gives EPROTONOSUPPORT); no rights to externalize or dispose.
#include "ipc/domain.h"
#include "net/af.h"
#include "ipc/socket.h"

namespace rk {

extern domain localdomain;

static protosw localsw[] = {
    {SOCK_STREAM, &localdomain, 0, PR_CONNREQUIRED | PR_WANTRCVD | PR_RIGHTS, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nousrreqs},
    {SOCK_DGRAM, &localdomain, 0, PR_ATOMIC | PR_ADDR | PR_RIGHTS, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nousrreqs},
    {0, &localdomain, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, &nousrreqs},
};

domain localdomain = {AF_LOCAL, "local", nullptr, nullptr, nullptr, localsw,
                      localsw + sizeof localsw / sizeof localsw[0], nullptr, nullptr, 0, 0};

}  // namespace rk
