// The per-process slots of the chassis sub-device nodes: one context area per node, allocated
// at the first open and freed at the last close, holding a slot for each opening process
// (keyed by pid) and the node's data buffer; and the bus locks that serialise the slots'
// transfers. Called in process context; the lock and slot scans run at splhigh.
#pragma once

#include "kern/types.h"

namespace rk {

// An ioctl's argument word: as many of its first bytes as the command carries (at most 4).
uint32_t crv_ioc_word(u_long cmd, const void* data);

// A chassis bus node's statistics, as its statistics ioctl copies them out.
struct crv_bus_stats {
    int32_t reads, writes, poll_max, busy_timeouts, parity_errors, open_slots;
};
static_assert(sizeof(crv_bus_stats) == 24, "the statistics ioctls copy this out");

// Slot flag every node shares: the slot does not wait for a lock (set by ioctl, never cleared).
constexpr uint8_t CRV_SLOT_NOWAIT = 2;
// Set on every slot when the node is closed (revoked) under calls still inside it: their lock
// waits fail with ENXIO.
constexpr uint8_t CRV_SLOT_REVOKED = 0x80;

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
    int busy;    // calls inside the node holding one of the slots
    bool dying;  // closed while busy: the last of those calls frees the area
};

// Claims a slot for pid (a free one, or one whose process is gone): ENOMEM, EAGAIN when full.
// After a close under busy calls it waits for them to leave.
[[nodiscard]] int crv_slots_open(crv_slots* s, pid_t pid);
// The last close, or a revoke: every slot goes, once no call holds one (the caller wakes its
// locks' sleepers, which then fail).
void crv_slots_close(crv_slots* s);
crv_slot* crv_slots_find(crv_slots* s, pid_t pid);
bool crv_slots_revoked(const crv_slot* slot);

// A call's hold on its process's slot and the node's data buffer for the length of the call,
// so that a close meanwhile leaves both in place.
class crv_slot_use {
public:
    crv_slot_use(crv_slots* s, pid_t pid);
    ~crv_slot_use();
    crv_slot_use(const crv_slot_use&) = delete;
    crv_slot_use& operator=(const crv_slot_use&) = delete;
    crv_slot* slot() const { return slot_; }

private:
    crv_slots* s_;
    crv_slot* slot_;
};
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

// fn() with the bus lock held by who; the first error of the two wins.
template <typename Fn>
[[nodiscard]] int crv_with_buslock(crv_buslock* l, crv_slot* who, uint8_t hold_bit, Fn fn) {
    if (int e = crv_buslock_take(l, who, hold_bit); e != 0) return e;
    int error = fn();
    if (int e = crv_buslock_release(l, who, hold_bit); e != 0 && error == 0) error = e;
    return error;
}

// A semaphore held by a process (by pid) across calls: the steering and multi-access
// semaphores. A holder that no longer exists counts as free. wait: sleep (no time-out) rather
// than EAGAIN. flag_bit marks the taking slot.
[[nodiscard]] int crv_pidsema_take(pid_t* sema, crv_slot* who, uint8_t flag_bit, bool wait, const char* wmesg);
[[nodiscard]] int crv_pidsema_release(pid_t* sema, crv_slot* who, uint8_t flag_bit);

}  // namespace rk
