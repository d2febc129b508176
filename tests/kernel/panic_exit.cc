// A panic in a test kernel ends QEMU at once instead of idling until the time limit.
#include "ktest.h"

namespace rk {

KSCENARIO(panic_exit, STARTUP_CONFIGURE) {
    ktest::expect_panic("deliberate test panic 42");
    panic("deliberate test panic %d", 42);
}

}  // namespace rk
