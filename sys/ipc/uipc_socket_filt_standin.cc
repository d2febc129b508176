// Stand-in until the socket file operations land: the read and write event filters of
// sockets refuse to attach. Weak, so that the real pair replaces it without a link error.
#include "kern/event.h"

namespace rk {

[[gnu::weak]] extern const rwfiltops so_rwfiltops = {
    {1, filt_nullattach, nullptr, nullptr},
    {1, filt_nullattach, nullptr, nullptr},
};

}  // namespace rk
