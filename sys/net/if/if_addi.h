// The object-index array of a request, published in the request while it runs.
#pragma once

#include "kern/types.h"

namespace rk {

struct rtcb_obj_index;
struct net_request;

// Slots of a request's object-index array.
enum : u_int {
    ADDI_RNH_OTHER = 0,      // route and next-hop requests: the second index
    ADDI_RNH_NH = 1,         // ... the next hop's own index
    ADDI_RNH_SLOTS = 2,
    ADDI_RTB_LOCAL_IFL = 8,  // table request: 0-7 the permanent next hops by slot, then this
    ADDI_RTB_SLOTS = 9,
};
// Message types of the requests that publish an array.
enum : int { RTCB_MSG_TABLE = 1, RTCB_MSG_ROUTE = 2 };

// Publishes a request's object-index array in the current request for its duration.
class AddiScope {
public:
    AddiScope() = default;
    ~AddiScope();
    AddiScope(const AddiScope&) = delete;
    AddiScope& operator=(const AddiScope&) = delete;

    // Parses a request's object-index TLVs (null: there are none and nothing is published)
    // into array and publishes it in req (null: the kernel's own, nothing to publish in).
    // A parse error is logged with `who` and returned.
    [[nodiscard]] int publish(net_request* req, const void* objinfo, rtcb_obj_index* array, u_int size,
                              const char* who);

private:
    net_request* req_ = nullptr;
    rtcb_obj_index* saved_ = nullptr;
    bool set_ = false;
};

}  // namespace rk
