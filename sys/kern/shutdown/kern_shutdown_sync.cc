// The sync of an orderly shutdown: flush the buffer cache in up to 20 passes, then unmount.
// Runs once (waittime) in the process that called boot.
#include "kern/shutdown/shutdown.h"
#include "kern/systm.h"
#include "vfs/mount/vfs_sync.h"

namespace rk {

constexpr int kSyncPasses = 20;
constexpr int kPassDelayUsec = 50000;   // times the pass number
constexpr int kGiveUpDelayUsec = 5000000;
constexpr int kSettleDelayUsec = 100000;

void sync_disks() {
    printf("\nsyncing disks... ");
    (void)sync(nullptr, nullptr);
    for (int pass = 0; pass < kSyncPasses; pass++) {
        int busy = count_busy_buffers(false);
        if (busy == 0) break;
        printf("%d ", busy);
        (void)sync(nullptr, nullptr);
        DELAY(kPassDelayUsec * pass);
    }
    printf("\n");
    // A busy buffer of no device has its mount taken off the list and is not counted.
    int left = count_busy_buffers(true);
    if (left != 0) {
        printf("giving up on %d buffers\n", left);
        DELAY(kGiveUpDelayUsec);
    } else {
        printf("done\n");
        if (panicstr == nullptr) vfs_unmountall();
    }
    DELAY(kSettleDelayUsec);
}

}  // namespace rk
