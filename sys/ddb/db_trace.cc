// Stack traces: the saved frame pointers of a kernel stack, walked upwards. The debugger's
// symbol table comes with the debugger; until then the trace names return addresses.
#include "ddb/ddb.h"

namespace rk {

// Frames at or below this lie in user space or the page-table window, never on a kernel stack.
constexpr uintptr_t kKstackFloor = 0xbfbfffff;
constexpr int kMaxFrames = 64;  // a corrupted chain still ends

void db_stack_trace_cmd(uintptr_t addr, bool have_addr, int count, const char* modif) {
    auto** fp = have_addr ? reinterpret_cast<void**>(addr) : static_cast<void**>(__builtin_frame_address(0));
    if (count < 0 || count > kMaxFrames) count = kMaxFrames;
    db_printf("Stack trace:\n");
    for (int n = 0; n < count && fp != nullptr; n++) {
        db_printf("#%d 0x%08x\n", n, static_cast<u_int>(reinterpret_cast<uintptr_t>(fp[1])));
        auto** next = static_cast<void**>(fp[0]);
        if (next <= fp || reinterpret_cast<uintptr_t>(next) <= kKstackFloor) break;
        fp = next;
    }
}

}  // namespace rk
