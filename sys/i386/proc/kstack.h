// The kernel stack's depth and its overflow. The stack grows down from the user frame to the
// statistics at the end of the u-area record, with nothing between to stop it: a process
// that went deeper would silently rewrite its own timers and usage. Each stack is painted at
// fork; its lowest words are a canary that every switch and exit checks (a panic naming the
// process), and the deepest painted word touched gives the high-water mark.
#pragma once

#include "i386/base/globaldata.h"
#include "i386/base/pcb.h"
#include "i386/base/user.h"

namespace rk {

struct proc;

constexpr uint32_t KSTACK_BOTTOM = sizeof(user);              // offset in the u-area
constexpr uint32_t KSTACK_SIZE = UAREA_FRAME - KSTACK_BOTTOM;  // 4944 bytes
constexpr uint32_t KSTACK_CANARY = 16;                         // bytes at the bottom
constexpr uint32_t KSTACK_PAINT = 0x6b53f00d;
static_assert(KSTACK_BOTTOM % 4 == 0);

// Paints the stack from its bottom up to the u-area offset top.
void kstack_paint(user* up, uint32_t top);
bool kstack_canary_intact(const user* up);
// Bytes below the user frame that were written since the paint.
uint32_t kstack_used(const user* up);

// The deepest use seen in a process that exited, and who it was.
struct kstack_record {
    uint32_t used;
    int pid;
    char comm[20];
};
extern kstack_record kstack_deepest;

// The deepest point the probes saw (lockmgr, malloc, getblk and biodone call kstack_probe:
// the leaves of the deep file-system paths, interrupts included), with the return addresses
// that led there.
constexpr int KSTACK_PATH_FRAMES = 40;
struct kstack_path {
    uint32_t used;
    int pid;
    char comm[20];
    int npcs;
    uint32_t pcs[KSTACK_PATH_FRAMES];
    uint16_t depth[KSTACK_PATH_FRAMES];  // of each frame, below the user frame
    uint8_t nesting;                     // interrupt and trap frames being unwound
    bool shown;
};
extern kstack_path kstack_deepest_path;
// Set by a test kernel: a process's exit prints a new deepest path over KSTACK_SHOW_OVER.
extern bool kstack_show_paths;
constexpr uint32_t KSTACK_SHOW_OVER = KSTACK_SIZE / 2;
// Records the path from the frame fp when it is the deepest yet.
void kstack_probe_at(uintptr_t fp);
// The probes sit on hot paths: one compare of the caller's frame against the deepest point
// so far (the running pcb opens the running u-area) and a call only for a new one.
[[gnu::always_inline]] inline void kstack_probe() {
    auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (fp - reinterpret_cast<uintptr_t>(curpcb) < UAREA_FRAME - kstack_deepest_path.used) [[unlikely]]
        kstack_probe_at(fp);
}
void kstack_print_path(const kstack_path& path);

// At a switch away from p and at its exit: a damaged canary is a panic.
void kstack_check(proc* p);
void kstack_exit(proc* p);
// The deepest of the exited processes' and the resident ones' now; process 0 (which runs
// the start-up and, in a test kernel, the in-kernel scenarios) only when asked.
kstack_record kstack_deepest_now(bool with_proc0);

}  // namespace rk
