// Routing-socket control blocks and the socket options of level 17.
#pragma once

#include "kern/types.h"
#include "netrtsock/core/rtsock.h"

namespace rk {

struct socket;
struct sockopt;

constexpr int RTS_SOL_ROUTE = 17;
enum : int {
    ROUTE_FLAGS = 1, ROUTE_IFFILTER = 2, ROUTE_SEQ = 3, ROUTE_RTSID = 4, ROUTE_VERSIONS = 5,
    ROUTE_OWNMASK = 6, ROUTE_ASYNC_MODE = 7, ROUTE_SLAVE_MODE = 8,
};
constexpr uint32_t RTS_SLAVE_DEFAULT = 13;

extern rtcb* routecb_list;
extern uint32_t rts_sendspace;
extern uint32_t rts_recvspace;

// Attach: a control block for the socket (the creating process and whether it is root).
[[nodiscard]] int rts_attach(socket* so, int proto, uint32_t pid, bool superuser);
[[nodiscard]] int rts_detach(socket* so);
[[nodiscard]] int rts_ctloutput(socket* so, sockopt* sopt);
[[nodiscard]] int rts_setslavemode(rtcb* cb, uint32_t mode);

// A resolve route a socket holds; deleted with the socket.
struct rtcb_route {
    rtcb_route* next;
    rtcb_route** prevp;
    struct rt* route;
    struct rtb* table;
};
[[nodiscard]] int rtcb_add_route(rtcb* cb, struct rt* r, struct rtb* t);
void rtcb_delete_route(rtcb* cb, const struct rt* r);
void rtcb_delete_allroutes(rtcb* cb);

}  // namespace rk
