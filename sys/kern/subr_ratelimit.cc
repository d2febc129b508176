// Log rate limiter (stand-in until the rate limiter lands: every event is allowed).
#include "kern/subr_ratelimit.h"

namespace rk {

int crv_ratelimit_throttle_allows(crv_ratelimit_cookie*) { return 1; }

}  // namespace rk
