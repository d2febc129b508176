// Directory changes of processes that sleep in the middle of them, as they do on a real disk:
// each process runs on a host thread of its own, one at a time, and every transfer of the disk
// lets the others run. Checked against what one process after the other would leave, and by
// ufscheck --strict once unmounted, with and without soft updates.
#include "ufs_fixture.h"

#include <string>
#include <vector>

#include "kern/sched/kern_synch.h"
#include "proc_threads.h"

namespace rk::ufst {
namespace {

class UfsDirRaceTest : public UfsDirImageTest {
protected:
    void TearDown() override {
        ImageDisk::each_transfer = nullptr;
        UfsDirImageTest::TearDown();
    }

    void make_dirs(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) ASSERT_EQ(make(p, true), 0) << p;
    }
};

// Movers of directories, each into a directory below the next one's source: one after the
// other, the last is refused (its target now lies below its source). Started together, each
// sleeps on the disk between its check that the target is not below the source and its move
// (without soft updates, where a move waits for its writes). The checks must still see the
// moves before them, or the directories end inside each other, their ".." entries closing a
// loop that the root no longer reaches.
class UfsPlainDirRaceTest : public UfsDirRaceTest {};

TEST_P(UfsPlainDirRaceTest, DirectoryMovesThatWouldCloseALoopRefuseOne) {
    struct Move {
        std::string from, to;
    };
    struct Case {
        const char* what;
        std::vector<std::string> dirs;
        std::vector<Move> moves;
    };
    const std::vector<Case> cases = {
        {"two swap", {"d/x0", "d/x0/w", "d/y0", "d/y0/z"}, {{"d/x0", "d/y0/z/x"}, {"d/y0", "d/x0/w/y"}}},
        {"three in a ring",
         {"d/x1", "d/x1/w", "d/y1", "d/y1/z", "d/q1", "d/q1/v"},
         {{"d/x1", "d/y1/z/x"}, {"d/y1", "d/q1/v/y"}, {"d/q1", "d/x1/w/q"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_dirs(c.dirs);
        // Nothing cached: the directories' blocks are read again, each read a sleep.
        ASSERT_EQ(softdep_flush_all(mp_), 0);
        drop_buffers();
        std::vector<int> errors(c.moves.size(), -1);
        {
            host::ProcThreads procs;
            for (size_t i = 0; i < c.moves.size(); i++)
                procs.add("mover", [&, i] { errors[i] = rename(c.moves[i].from, c.moves[i].to); });
            ImageDisk::each_transfer = [](buf*) { host::ProcThreads::yield(); };
            procs.run();
            ImageDisk::each_transfer = nullptr;
        }
        int refused = 0;
        for (size_t i = 0; i < c.moves.size(); i++) {
            if (errors[i] == EINVAL) refused++;
            else EXPECT_EQ(errors[i], 0) << c.moves[i].from << " -> " << c.moves[i].to;
        }
        EXPECT_EQ(refused, 1) << "moves refused as below their own source";
        // Every directory is still reached from the root.
        for (size_t i = 0; i < c.moves.size(); i++) {
            if (errors[i] != 0) continue;
            std::string to = c.moves[i].to;
            for (size_t j = 0; j < c.moves.size(); j++)  // a later move may have carried it along
                if (j != i && errors[j] == 0 && to.compare(0, c.moves[j].from.size() + 1, c.moves[j].from + "/") == 0)
                    to = c.moves[j].to + to.substr(c.moves[j].from.size());
            vnode* vp = nullptr;
            EXPECT_EQ(walk(to, &vp), 0) << to;
            if (vp != nullptr) vput(vp);
        }
    }
    unmount_and_check();
}

class UfsSoftdepDirRaceTest : public UfsDirRaceTest {};

// A name of 100 bytes (four to a chunk, few inodes fill a directory): c, i, then x's.
std::string long_name(char c, int i) {
    char head[8];
    snprintf(head, sizeof head, "%c%04d", c, i);
    return head + std::string(95, 'x');
}

// An entry that leaves a directory's tail free cuts it back, and under soft updates the cut
// first flushes the directory: a new subdirectory named in it that another process holds makes
// that flush wait for it, and the wait lets the directory go. A name another process enters
// past the cut's end meanwhile must stay, and its block with it. The entry comes by a create
// or by a rename into the directory.
TEST_P(UfsSoftdepDirRaceTest, ANameEnteredWhileADirectoryCutWaitsStays) {
    struct Case {
        const char* what;
        bool by_rename;
    };
    const Case cases[] = {{"create", false}, {"rename into it", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = "d/c" + std::to_string(n++);
        ASSERT_EQ(make(dir, true), 0);
        std::vector<std::string> names;
        // Names until the last opens the directory's second block.
        while (dir_size(dir) <= static_cast<uint64_t>(kBsize)) {
            names.push_back(dir + "/" + long_name('f', static_cast<int>(names.size())));
            ASSERT_EQ(make(names.back(), false), 0);
        }
        ASSERT_EQ(dir_size(dir), static_cast<uint64_t>(kBsize + DIRBLKSIZ));
        std::string src = "d/src" + std::to_string(n);
        ASSERT_EQ(make(src, false), 0);
        ASSERT_EQ(unlink(names[5], false), 0);  // room for the new directory
        ASSERT_EQ(softdep_flush_all(mp_), 0);
        std::string newdir = dir + "/" + long_name('n', 0), entered = dir + "/" + long_name('a', 0),
                    other = dir + "/" + long_name('b', 0);
        ASSERT_EQ(make(newdir, true), 0);          // its name and first block wait for writes
        ASSERT_EQ(unlink(names.back(), false), 0);  // the last chunk holds no name now
        ASSERT_EQ(unlink(names[30], false), 0);     // room for the entry, before the tail
        static int chan;
        int entered_error = -1, other_error = -1;
        {
            host::ProcThreads procs;
            procs.add("holder", [&] {
                vnode* held = nullptr;
                EXPECT_EQ(walk(newdir, &held), 0);
                (void)tsleep(&chan, PINOD, "hold", 0);
                if (held != nullptr) vput(held);
            });
            procs.add("enterer", [&] { entered_error = c.by_rename ? rename(src, entered) : make(entered, false); });
            procs.add("other", [&] {
                other_error = make(other, false);
                wakeup(&chan);
            });
            procs.run();
        }
        EXPECT_EQ(entered_error, 0);
        EXPECT_EQ(other_error, 0);
        for (const std::string& p : {newdir, entered, other}) {
            vnode* vp = nullptr;
            EXPECT_EQ(walk(p, &vp), 0) << p;
            if (vp != nullptr) vput(vp);
        }
    }
    unmount_and_check();
}

// A directory's fsync flushes the new directories its pending names wait for, each with the
// directory held. That flush must not come back to the directory through the new directory's
// own pending names: here a third, newer directory under the new one, whose holder waits for
// the directory (as a process does whose directory, moved below, it still holds). Waiting for
// the third with the directory held would leave both asleep for ever.
TEST_P(UfsSoftdepDirRaceTest, DirectoryFsyncNeverWaitsBelowForWhatItHolds) {
    ASSERT_EQ(make("d/a", true), 0);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(make("d/a/b", true), 0);
    ASSERT_EQ(make("d/a/b/c", true), 0);
    int error = -1;
    {
        host::ProcThreads procs;
        procs.add("holder", [&] {
            vnode* low = nullptr;
            ASSERT_EQ(walk("d/a/b/c", &low), 0);
            host::ProcThreads::yield();  // the fsync starts
            vnode* top = nullptr;
            EXPECT_EQ(walk("d/a", &top), 0);
            if (top != nullptr) vput(top);
            vput(low);
        });
        procs.add("fsyncer", [&] {
            vnode* vp = nullptr;
            ASSERT_EQ(walk("d/a", &vp), 0);
            error = VOP_FSYNC(vp, nullptr, MNT_WAIT, curproc);
            vput(vp);
        });
        procs.run();
    }
    EXPECT_EQ(error, 0);
    unmount_and_check();
    EXPECT_EQ(tsk_paths(img_).count("d/a/b/c"), 1u);
}

INSTANTIATE_TEST_SUITE_P(SoftUpdates, UfsSoftdepDirRaceTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "softdep"; });

INSTANTIATE_TEST_SUITE_P(Plain, UfsPlainDirRaceTest, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return "plain"; });

}  // namespace
}  // namespace rk::ufst
