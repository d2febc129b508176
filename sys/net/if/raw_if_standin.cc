// Stand-in until raw-interface sockets land: the "rawif" domain's entry without its protocol
// (socket() of it gives EPROTONOSUPPORT).
#include "ipc/domain.h"
#include "ipc/socket.h"
#include "kern/af.h"

namespace rk {

extern domain rawifdomain;

static protosw rawifsw[] = {
    {SOCK_RAW, &rawifdomain, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, &nousrreqs},
};

domain rawifdomain = {AF_RAWIF, "rawif", nullptr, nullptr, nullptr, rawifsw,
                      rawifsw + sizeof rawifsw / sizeof rawifsw[0], nullptr, nullptr, 0, 0};

}  // namespace rk
