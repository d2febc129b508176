// A buffer cache of kNbuf headers over a fake file system whose strategy queues requests; the
// test completes them later, in any order, with or without an error. Completion can also run
// as a "disk interrupt" wherever the code under test sleeps (biowait, bwillwrite, wdrain).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <vector>

#include "bufcache_host.h"
#include "host.h"
#include "i386/intr/spl.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "memtree_fixture.h"
#include "pbuf_host.h"
#include "spl_intr.h"
#include "vfs/bio/buf.h"
#include "vfs/bio/vfs_syncer.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vfs/vnode/vnode_if.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk::host {

constexpr int kNbuf = 200;
constexpr int kIosize = 8192;

// The fake file system: a disk of 512-byte sectors (absent ones read as their number's low
// byte), its requests, and its block map (logical block n at sector n * 16 + base, runs of
// contiguous blocks up to `run`).
struct FakeFs {
    struct Request {
        buf* bp;
        bool read;
        long count;
        int64_t blkno;
    };
    static inline std::deque<Request> queue;
    static inline std::map<int64_t, std::vector<uint8_t>> sectors;
    static inline bool immediate;  // complete in the strategy call itself
    static inline int fail_error = -1;  // with immediate: fail every request with this (0: B_ERROR only)
    static inline int bmap_calls;
    static inline int run = 7;      // contiguous blocks after any block
    static inline int64_t base = 64;

    static inline int requests;
    static int strategy(vnode*, buf* bp) {
        requests++;
        queue.push_back({bp, (bp->b_flags & B_READ) != 0, bp->b_bcount, bp->b_blkno});
        if (immediate) complete(queue.size() - 1, fail_error);
        return 0;
    }
    static int bmap(vnode* vp, daddr_t bn, vnode** vpp, daddr_t* bnp, int* runp, int* runb) {
        bmap_calls++;
        if (vpp != nullptr) *vpp = vp;
        if (bnp != nullptr) *bnp = static_cast<daddr_t>(bn * (kIosize / DEV_BSIZE) + base);
        if (runp != nullptr) *runp = run;
        if (runb != nullptr) *runb = 0;
        return 0;
    }
    // Completes request i: error < 0 succeeds, else fails with b_error = error.
    static void complete(size_t i, int error = -1) {
        Request r = queue.at(i);
        queue.erase(queue.begin() + static_cast<long>(i));
        buf* bp = r.bp;
        SplGuard g(splbio);
        if (error >= 0) {
            bp->b_flags |= B_ERROR;
            bp->b_error = error;
            bp->b_resid = bp->b_bcount;
        } else {
            transfer(bp);
            bp->b_resid = 0;
        }
        biodone(bp);
    }
    static void transfer(buf* bp) {
        for (long off = 0; off < bp->b_bcount; off += DEV_BSIZE) {
            int64_t sec = bp->b_blkno + off / DEV_BSIZE;
            auto* p = reinterpret_cast<uint8_t*>(bp->b_data) + off;
            if (bp->b_flags & B_READ) {
                auto it = sectors.find(sec);
                if (it != sectors.end())
                    memcpy(p, it->second.data(), DEV_BSIZE);
                else
                    memset(p, static_cast<int>(sec & 0xff), DEV_BSIZE);
            } else {
                sectors[sec].assign(p, p + DEV_BSIZE);
            }
        }
    }
    static inline int (*fsync_hook)(vnode* vp, int waitfor);
    static inline vnode* locked_vnode;  // the one vnode VOP_ISLOCKED says is locked

    static int vop_strategy(void* v) {
        auto* ap = static_cast<vop_strategy_args*>(v);
        return strategy(ap->a_vp, ap->a_bp);
    }
    static int vop_bmap(void* v) {
        auto* ap = static_cast<vop_bmap_args*>(v);
        return bmap(ap->a_vp, ap->a_bn, ap->a_vpp, ap->a_bnp, ap->a_runp, ap->a_runb);
    }
    static int vop_fsync(void* v) {
        auto* ap = static_cast<vop_fsync_args*>(v);
        return fsync_hook != nullptr ? fsync_hook(ap->a_vp, ap->a_waitfor) : 0;
    }
    static int vop_islocked(void* v) {
        return static_cast<vop_islocked_args*>(v)->a_vp == locked_vnode ? LK_EXCLUSIVE : 0;
    }
    static void reset() {
        fsync_hook = nullptr;
        locked_vnode = nullptr;
        queue.clear();
        sectors.clear();
        immediate = false;
        fail_error = -1;
        bmap_calls = 0;
        requests = 0;
        run = 7;
        base = 64;
    }
};

inline vop_t** biofake_vnodeop_p;
inline const vnodeopv_entry_desc biofake_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_strategy_desc, FakeFs::vop_strategy},
    {&vop_bmap_desc, FakeFs::vop_bmap},
    {&vop_fsync_desc, FakeFs::vop_fsync},
    {&vop_islocked_desc, FakeFs::vop_islocked},
    {&vop_lock_desc, vop_nolock},
    {&vop_unlock_desc, vop_nounlock},
    {nullptr, nullptr},
};
inline vnodeopv_desc biofake_opv = {&biofake_vnodeop_p, biofake_entries};

class BioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pbuf_setup_once<16>();
        memtree_start();
        if (biofake_vnodeop_p == nullptr) vfs_add_vnodeops(&biofake_opv);
        (void)bufcache_setup_once<kNbuf>();
    }

    void SetUp() override {
        FakeFs::reset();
        bufinit();
        mnt.mnt_stat.f_iosize = kIosize;
        mnt.mnt_iosize_max = 65536;
        vp = make_vnode(VREG);
        for (SyncerSlot& s : syncer_workitem_pending) s.init();
        syncer_delayno = 0;
        host::console_take();
    }

    void TearDown() override {
        EXPECT_TRUE(FakeFs::queue.empty()) << "requests left unfinished";
        for (int i = 0; i < nbuf; i++) EXPECT_EQ(BUF_REFCNT_public(&bufarray[i]), 0) << "buffer " << i << " still locked";
        drop_all();
        EXPECT_EQ(bufspace, 0);
        EXPECT_EQ(runningbufspace, 0);
        EXPECT_EQ(numdirtybuffers, 0);
        EXPECT_EQ(numfreebuffers, nbuf);
        EXPECT_EQ(bufmallocspace, 0);
        for (vnode* v : vnodes) {
            EXPECT_EQ(v->v_holdcnt, 0) << "a buffer still holds the vnode";
            EXPECT_EQ(v->v_numoutput, 0);
            if (v->v_object != nullptr) {
                EXPECT_EQ(v->v_object->paging_in_progress, 0);
                vm_object_deallocate(v->v_object);
            }
            delete v;
        }
        vnodes.clear();
    }

    static int BUF_REFCNT_public(const buf* bp) { return lockcount(&bp->b_lock); }

    vnode* make_vnode(vtype type, bool vmio = false) {
        auto* v = new vnode{};
        v->v_type = type;
        v->v_usecount = 1;  // in use: holds never put it on the free list
        v->v_op = biofake_vnodeop_p;
        v->v_mount = &mnt;
        v->v_cleanblkhd.init();
        v->v_dirtyblkhd.init();
        if (vmio) {
            v->v_object = vm_object_allocate(OBJT_DEFAULT, 1024);
            v->v_flag |= VOBJBUF;
        }
        vnodes.push_back(v);
        return v;
    }

    // Every buffer invalidated and given back, every window freed: the next test starts empty.
    void drop_all() {
        for (int i = 0; i < nbuf; i++) {
            buf* bp = &bufarray[i];
            if (bp->b_qindex == QUEUE_NONE || (bp->b_bufsize == 0 && bp->b_vp == nullptr)) continue;
            ASSERT_EQ(lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr), 0);
            bremfree(bp);
            bp->b_flags |= B_INVAL | B_NOCACHE;
            bp->b_flags &= ~B_ASYNC;
            if (bp->b_flags & B_DELWRI) bundirty(bp);
            brelse(bp);
        }
        for (int i = 0; i < nbuf; i++) {
            buf* bp = &bufarray[i];
            if (bp->b_kvasize == 0) continue;
            vm_map_lock(buffer_map);
            (void)vm_map_delete(buffer_map, reinterpret_cast<vm_offset_t>(bp->b_kvabase),
                                reinterpret_cast<vm_offset_t>(bp->b_kvabase) + static_cast<vm_offset_t>(bp->b_kvasize));
            vm_map_unlock(buffer_map);
            bufspace -= bp->b_kvasize;
            bp->b_kvasize = 0;
        }
    }

    // Dirty, delayed-write block of vp, filled with `fill`.
    buf* dirty_block(vnode* v, daddr_t lbn, int fill, int size = kIosize) {
        buf* bp = getblk(v, lbn, size, 0, 0);
        memset(bp->b_data, fill, static_cast<size_t>(size));
        bdwrite(bp);
        return bp;
    }

    // Position of bp on queue q (-1: not there).
    static int queue_pos(uint16_t q, const buf* bp) {
        int i = 0;
        for (buf* b : bufqueues[q]) {
            if (b == bp) return i;
            i++;
        }
        return -1;
    }
    static std::vector<daddr_t> dirty_order(const vnode* v) {
        std::vector<daddr_t> out;
        for (buf* b : v->v_dirtyblkhd) out.push_back(b->b_lblkno);
        return out;
    }

    mount mnt{};
    vnode* vp = nullptr;
    std::vector<vnode*> vnodes;
};

// Completes the oldest queued request wherever the code under test sleeps.
class DiskInterrupt {
public:
    explicit DiskInterrupt(int error = -1)
        : irq_(SWI_VM, [error] {
              if (!FakeFs::queue.empty()) FakeFs::complete(0, error);
          }, SWI_MASK(SWI_VM)) {}
    int runs() const { return irq_.runs(); }

private:
    PendingInterrupt irq_;
};

}  // namespace rk::host
