// Operations of routing-socket requests and reports, shared by the network code and the
// routing socket.
#pragma once

namespace rk {

enum : int {
    RTM_OP_NONE = 0,   // a route request treats it as an add
    RTM_OP_ADD = 1,
    RTM_OP_CHANGE = 2,
    RTM_OP_DELETE = 3,
    RTM_OP_GET = 4,
    RTM_OP_GETNEXT = 5,
};
constexpr int RTM_N_OPS = 10;

}  // namespace rk
