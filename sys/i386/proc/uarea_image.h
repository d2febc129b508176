// The u-area as core files and the debugger's u-area requests show it. Runs anywhere; the
// caller keeps the u-area from changing (the process is stopped or is the caller).
#pragma once

#include "kern/types.h"

namespace rk {

struct user;
struct proc;
struct vnode;
struct cred;

// True for the bytes a reader may see: the pcb, the signal actions and the statistics at
// the start, and the user frame below the stack top. The kernel stack between them holds
// whatever an earlier call left there, so it is never shown.
bool uarea_offset_exported(uint32_t off);

// Fills out (UAREA_SIZE bytes) with the u-area, the unexported bytes as zeros.
void uarea_image(const user* u, uint8_t* out);

// The slot after the statistics where a debugger's read finds the process's listing
// records (the process record and its extra record), filled at the time of the read.
constexpr uint32_t UAREA_KINFO = 0xc58;
constexpr uint32_t UAREA_EXPORTED = 0x1078;  // the image's leading part a reader may see

// One word of the image as a debugger reads it: the exported u-area bytes, the listing
// records in their slot, zeros elsewhere. off is 4-aligned and below UAREA_SIZE.
uint32_t uarea_debugger_word(proc* p, uint32_t off);

// Writes the image of the stopped or running process's u-area at the start of a core file;
// 0 or the write's error (EINVAL when no buffer can be had).
[[nodiscard]] int cpu_coredump(proc* p, vnode* vp, cred* cr);

}  // namespace rk
