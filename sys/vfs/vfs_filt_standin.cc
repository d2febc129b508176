// Stand-in until the file systems land: the event filters of vnodes and FIFOs refuse to
// attach. Weak, so that the real filters replace them without a link error.
#include "kern/fd/event.h"

namespace rk {

[[gnu::weak]] extern const rwfiltops vn_rwfiltops = {
    {1, filt_nullattach, nullptr, nullptr},
    {1, filt_nullattach, nullptr, nullptr},
};

[[gnu::weak]] extern const rwfiltops fifo_rwfiltops = {
    {1, filt_nullattach, nullptr, nullptr},
    {1, filt_nullattach, nullptr, nullptr},
};

[[gnu::weak]] extern const filtops vn_filtops = {1, filt_nullattach, nullptr, nullptr};

}  // namespace rk
