// Message buffer (minimal until the full version lands).
#include "kern/msgbuf.h"

namespace rk {

void msgbufinit(void*, size_t) {}

}  // namespace rk
