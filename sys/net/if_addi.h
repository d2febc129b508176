// The object-index array of a request, published in the current request while it runs.
#pragma once

#include "netrtsock/rtsock.h"

namespace rk {

// Publishes a request's object-index array in the current request for its duration.
class AddiScope {
public:
    explicit AddiScope(rtcb_obj_index* a) : saved_(nullptr) {
        if (current_rtcb != nullptr) {
            saved_ = current_rtcb->rtcb_addi;
            current_rtcb->rtcb_addi = a;
            set_ = true;
        }
    }
    ~AddiScope() {
        if (set_ && current_rtcb != nullptr) current_rtcb->rtcb_addi = saved_;
    }
    AddiScope(const AddiScope&) = delete;
    AddiScope& operator=(const AddiScope&) = delete;

private:
    rtcb_obj_index* saved_;
    bool set_ = false;
};

}  // namespace rk
