// The per-process slots of the chassis sub-device nodes: one context area per node, allocated
// at the first open and freed at the last close, holding a slot for each opening process
// (keyed by pid) and the node's data buffer; and the bus locks that serialise the slots'
// transfers. Called in process context; the lock and slot scans run at splhigh.
#pragma once

#include "kern/types.h"

namespace rk {

// Slot flag every node shares: the slot does not wait for a lock (set by ioctl, never cleared).
constexpr uint8_t CRV_SLOT_NOWAIT = 2;

struct crv_slot {
    int32_t pid;  // 0: free
    uint8_t flags;
    uint8_t b0, b1, b2;  // the node's byte settings
    uint32_t w0, w1;     // the node's word settings
};
static_assert(sizeof(crv_slot) == 16);

struct crv_slots {
    int nslots;
    size_t data_len;
    crv_slot* slots;  // nslots slots, then data_len bytes; null while nobody has the node open
    uint8_t* data;
};

// Claims a slot for pid (a free one, or one whose process is gone): ENOMEM, EAGAIN when full.
[[nodiscard]] int crv_slots_open(crv_slots* s, pid_t pid);
// The last close: every slot goes.
void crv_slots_close(crv_slots* s);
crv_slot* crv_slots_find(crv_slots* s, pid_t pid);
// Slots whose process exists.
int crv_slots_live(crv_slots* s);

// A bus lock: the holder is a slot of whichever node takes it (the craft panel takes the
// GBUS node's lock with its own slots); the holder's flags carry hold_bit meanwhile.
struct crv_buslock {
    const void* holder;
    const char* wmesg;
};
[[nodiscard]] int crv_buslock_take(crv_buslock* l, crv_slot* who, uint8_t hold_bit);
[[nodiscard]] int crv_buslock_release(crv_buslock* l, crv_slot* who, uint8_t hold_bit);

// A semaphore held by a process (by pid) across calls: the steering and multi-access
// semaphores. A holder that no longer exists counts as free. wait: sleep (no time-out) rather
// than EAGAIN. flag_bit marks the taking slot.
[[nodiscard]] int crv_pidsema_take(pid_t* sema, crv_slot* who, uint8_t flag_bit, bool wait, const char* wmesg);
[[nodiscard]] int crv_pidsema_release(pid_t* sema, crv_slot* who, uint8_t flag_bit);

}  // namespace rk
