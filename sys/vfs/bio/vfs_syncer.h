// The syncer: a wheel of vnodes with delayed writes, one slot a second, and each writable
// mount's syncer vnode on it. The wheel changes at splbio.
#pragma once

#include "kern/support/queue.h"
#include "vfs/vnode/vnode.h"

namespace rk {

struct mount;

constexpr int SYNCER_MAXDELAY = 32;  // slots: one a second
using SyncerSlot = List<vnode, &vnode::v_synclist>;
extern SyncerSlot syncer_workitem_pending[SYNCER_MAXDELAY];
extern int syncer_maxdelay, syncer_mask, syncer_delayno;
extern int syncdelay, filedelay, dirdelay, metadelay;
extern int rushjob, stat_rush_requests;
extern proc* updateproc;

// (Re)places the vnode delay seconds ahead on the wheel (at most syncer_maxdelay - 2).
void vn_syncer_add_to_worklist(vnode* vp, int delay);
// One second of the syncer: writes back the vnodes of the current slot and advances the wheel.
void sched_sync_slot();
// An extra pass of the syncer: 1 when granted.
int speedup_syncer();
// Gives a writable mount its syncer vnode: 0 or getnewvnode's error.
[[nodiscard]] int vfs_allocate_syncvnode(mount* mp);
// The delay of the next mount's syncer vnode: 16, 8, 24, 4, 12, ... spread over the wheel.
int syncer_vnode_next_delay();
void syncer_vnode_placement_reset();
// The syncer vnode's operations (argument records of vfs/vnode/vnode_if.h).
int sync_fsync(void* ap);
int sync_inactive(void* ap);
int sync_reclaim(void* ap);
int sync_print(void* ap);

}  // namespace rk
