// Stand-in until pipes land: the read and write event filters of pipes refuse to attach.
// Weak, so that the real pair replaces it without a link error.
#include "kern/event.h"

namespace rk {

[[gnu::weak]] extern const rwfiltops pipe_rwfiltops = {
    {1, filt_nullattach, nullptr, nullptr},
    {1, filt_nullattach, nullptr, nullptr},
};

}  // namespace rk
