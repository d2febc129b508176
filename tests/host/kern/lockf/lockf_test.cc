// Advisory record locks: the split/merge/unlock table, a random run against a byte-per-owner
// model (the list and every F_GETLK answer), the range and whence errors, and deadlock
// detection for two- and three-process cycles with a fake scheduler. Every test gives back
// every lock record it took.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "host.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/lockf/lockf.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "proc_world.h"
#include "tc_fixed.h"

namespace rk {
namespace {

constexpr off_t TO_END = -1;

struct Rec {
    int owner;
    int16_t type;
    off_t start, end;
    bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
    return os << "{" << r.owner << " " << (r.type == F_WRLCK ? "W" : "R") << " " << r.start << ".." << r.end << "}";
}

std::function<void(proc*)> on_switch;
void switch_hook(proc* p) { on_switch(p); }

class LockfTest : public ::testing::Test {
public:
    void SetUp() override {
        free(malloc(16, M_LOCKF, M_WAITOK), M_LOCKF);
        inuse_ = M_LOCKF->ks_inuse;
        host::process_world_reset();
        testing::tc_fixed_set_uptime({1000, 0});
        for (size_t i = 0; i < owners_.size(); i++) {
            owners_[i].p_pid = static_cast<pid_t>(100 + i);
            owners_[i].p_stat = PSTATE_RUN;
            owners_[i].p_flag = P_RESIDENT;
            owners_[i].p_priority = owners_[i].p_usrpri = PUSER;
        }
        curproc = &owners_[0];
        host::cpu_switch_hook = switch_hook;
        on_switch = [](proc*) { FAIL() << "unexpected sleep"; };
    }
    void TearDown() override {
        for (proc& p : owners_) (void)op(&p, F_UNLCK_OP, F_UNLCK, 0, 0);
        EXPECT_EQ(head_, nullptr);
        EXPECT_EQ(M_LOCKF->ks_inuse, inuse_) << "lock records leaked";
        host::cpu_switch_hook = nullptr;
        on_switch = nullptr;
        curproc = nullptr;
        cold = 1;
    }

    int op(void* id, int what, int16_t type, off_t start, off_t len, int flags = F_POSIX, int16_t whence = SEEK_SET,
           off_t size = 0) {
        fl_ = {start, len, 0, type, whence};
        advlock_args a{id, what, &fl_, flags};
        return lf_advlock(&a, &head_, size);
    }
    int set(int who, int16_t type, off_t start, off_t len, int flags = F_POSIX) {
        return op(&owners_[who], F_SETLK_OP, type, start, len, flags);
    }
    int unlock(int who, off_t start, off_t len) { return op(&owners_[who], F_UNLCK_OP, F_UNLCK, start, len); }
    // What owner who would run into with a lock of type on the range; fl_ holds the answer.
    int16_t probe(int who, int16_t type, off_t start, off_t len) {
        EXPECT_EQ(op(&owners_[who], F_GETLK_OP, type, start, len), 0);
        return fl_.l_type;
    }

    int owner_of(const lockf* l) const {
        for (size_t i = 0; i < owners_.size(); i++)
            if (l->lf_id == &owners_[i]) return static_cast<int>(i);
        return -1;
    }
    std::vector<Rec> list() const {
        std::vector<Rec> out;
        for (const lockf* l = head_; l != nullptr; l = l->lf_next) out.push_back({owner_of(l), l->lf_type, l->lf_start, l->lf_end});
        return out;
    }
    std::string dump() const {
        std::ostringstream os;
        for (const Rec& r : list()) os << r << " ";
        return os.str();
    }

    std::array<proc, 3> owners_{};
    lockf* head_ = nullptr;
    struct flock fl_ {};
    uint32_t inuse_ = 0;
};

// Each row: what owner 0 does, then the list it leaves.
TEST_F(LockfTest, SplitMergeAndUnlockTable) {
    struct Step {
        int16_t type;  // F_UNLCK: an unlock
        off_t start, len;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<Rec> after;
    };
    const Case cases[] = {
        {"an exclusive lock over the end of a shared one", {{F_RDLCK, 0, 10}, {F_WRLCK, 5, 10}},
         {{0, F_RDLCK, 0, 4}, {0, F_WRLCK, 5, 14}}},
        {"an unlock in the middle leaves both sides", {{F_WRLCK, 0, 10}, {F_UNLCK, 3, 2}},
         {{0, F_WRLCK, 0, 2}, {0, F_WRLCK, 5, 9}}},
        {"an exclusive lock inside a shared one splits it", {{F_RDLCK, 0, 20}, {F_WRLCK, 5, 5}},
         {{0, F_RDLCK, 0, 4}, {0, F_WRLCK, 5, 9}, {0, F_RDLCK, 10, 19}}},
        {"the same type inside changes nothing", {{F_RDLCK, 0, 20}, {F_RDLCK, 5, 5}}, {{0, F_RDLCK, 0, 19}}},
        {"a lock over smaller ones replaces them", {{F_WRLCK, 5, 5}, {F_RDLCK, 12, 2}, {F_RDLCK, 0, 20}},
         {{0, F_RDLCK, 0, 19}}},
        {"the same range takes the new type", {{F_WRLCK, 0, 10}, {F_RDLCK, 0, 10}}, {{0, F_RDLCK, 0, 9}}},
        {"a lock sharing the start goes in front", {{F_RDLCK, 0, 20}, {F_WRLCK, 0, 5}},
         {{0, F_WRLCK, 0, 4}, {0, F_RDLCK, 5, 19}}},
        {"a lock sharing the end goes behind", {{F_RDLCK, 0, 20}, {F_WRLCK, 15, 5}},
         {{0, F_RDLCK, 0, 14}, {0, F_WRLCK, 15, 19}}},
        {"a lock over the start of another", {{F_RDLCK, 10, 10}, {F_WRLCK, 5, 10}},
         {{0, F_WRLCK, 5, 14}, {0, F_RDLCK, 15, 19}}},
        {"length 0 runs to the end; unlocking its tail", {{F_RDLCK, 0, 0}, {F_UNLCK, 10, 0}}, {{0, F_RDLCK, 0, 9}}},
        {"unlocking the middle of a lock to the end", {{F_WRLCK, 4, 0}, {F_UNLCK, 6, 2}},
         {{0, F_WRLCK, 4, 5}, {0, F_WRLCK, 8, TO_END}}},
        {"an unlock across several locks", {{F_RDLCK, 0, 5}, {F_WRLCK, 10, 5}, {F_RDLCK, 20, 5}, {F_UNLCK, 3, 19}},
         {{0, F_RDLCK, 0, 2}, {0, F_RDLCK, 22, 24}}},
        {"an unlock of nothing held", {{F_RDLCK, 0, 5}, {F_UNLCK, 10, 5}}, {{0, F_RDLCK, 0, 4}}},
        {"a lock bridging two others", {{F_RDLCK, 0, 5}, {F_RDLCK, 10, 5}, {F_WRLCK, 3, 9}},
         {{0, F_RDLCK, 0, 2}, {0, F_WRLCK, 3, 11}, {0, F_RDLCK, 12, 14}}},
    };
    for (const Case& c : cases) {
        for (const Step& s : c.steps) {
            int error = s.type == F_UNLCK ? unlock(0, s.start, s.len) : set(0, s.type, s.start, s.len);
            ASSERT_EQ(error, 0) << c.what;
        }
        EXPECT_EQ(list(), c.after) << c.what << ": " << dump();
        EXPECT_EQ(unlock(0, 0, 0), 0);
        EXPECT_EQ(head_, nullptr) << c.what;
    }
}

// Three owners lock, unlock and probe at random over a small file; after each step the list
// must say exactly what a byte-per-owner model says, with each owner's records in order and
// apart, and F_GETLK must name a real conflicting lock or none when there is none.
TEST_F(LockfTest, RandomRunAgainstByteModel) {
    constexpr int BYTES = 40;  // cell BYTES stands for every offset from there on
    std::array<std::array<int16_t, BYTES + 1>, 3> model{};
    for (auto& m : model) m.fill(F_UNLCK);
    auto cells = [&](off_t start, off_t len) {
        return std::pair<int, int>{static_cast<int>(start), len == 0 ? BYTES : static_cast<int>(start + len - 1)};
    };
    auto conflicts = [&](int who, int16_t type, int first, int lastc) {
        for (int o = 0; o < 3; o++)
            for (int b = first; b <= lastc && o != who; b++)
                if (model[o][b] != F_UNLCK && (type == F_WRLCK || model[o][b] == F_WRLCK)) return true;
        return false;
    };
    std::mt19937 rng(23);
    for (int step = 0; step < 4000; step++) {
        int who = static_cast<int>(rng() % 3);
        off_t start = rng() % BYTES;
        off_t len = rng() % 4 == 0 ? 0 : 1 + rng() % (BYTES - start);
        auto [first, lastc] = cells(start, len);
        int16_t type = std::array<int16_t, 3>{F_RDLCK, F_WRLCK, F_UNLCK}[rng() % 3];
        SCOPED_TRACE(::testing::Message() << "step " << step << " owner " << who << " type " << type << " " << start
                                        << "+" << len << " list " << dump());
        if (rng() % 4 == 0 && type != F_UNLCK) {
            bool busy = conflicts(who, type, first, lastc);
            int16_t got = probe(who, type, start, len);
            ASSERT_EQ(got != F_UNLCK, busy);
            if (busy) {
                int holder = fl_.l_pid - 100;
                ASSERT_TRUE(holder >= 0 && holder < 3 && holder != who);
                ASSERT_EQ(fl_.l_whence, SEEK_SET);
                auto [hf, hl] = cells(fl_.l_start, fl_.l_len);
                ASSERT_TRUE(hf <= lastc && hl >= first) << "the answer overlaps the probe";
                ASSERT_TRUE(type == F_WRLCK || fl_.l_type == F_WRLCK);
                for (int b = hf; b <= hl; b++) ASSERT_EQ(model[holder][b], fl_.l_type) << "byte " << b;
            }
            continue;
        }
        if (type == F_UNLCK) {
            ASSERT_EQ(unlock(who, start, len), 0);
        } else if (conflicts(who, type, first, lastc)) {
            ASSERT_EQ(set(who, type, start, len), EAGAIN);
            continue;
        } else {
            ASSERT_EQ(set(who, type, start, len), 0);
        }
        for (int b = first; b <= lastc; b++) model[who][b] = type;

        std::array<std::array<int16_t, BYTES + 1>, 3> seen{};
        for (auto& m : seen) m.fill(F_UNLCK);
        std::array<off_t, 3> next_free{};
        for (const Rec& r : list()) {
            ASSERT_GE(r.owner, 0);
            ASSERT_GE(r.start, next_free[r.owner]) << "an owner's records overlap or run backwards";
            ASSERT_TRUE(r.end == TO_END || (r.end >= r.start && r.end < BYTES));
            next_free[r.owner] = r.end == TO_END ? INT64_MAX : r.end + 1;
            for (int b = static_cast<int>(r.start); b <= (r.end == TO_END ? BYTES : r.end); b++) seen[r.owner][b] = r.type;
        }
        ASSERT_EQ(seen, model);
    }
}

TEST_F(LockfTest, RangeAndRequestErrors) {
    constexpr off_t SIZE = 100;
    struct Case {
        const char* what;
        int op;
        int16_t type;
        int16_t whence;
        off_t start, len;
        int error;
        off_t first, last;  // the lock taken when there is no error
    };
    const Case cases[] = {
        {"whence 3", F_SETLK_OP, F_WRLCK, 3, 0, 1, EINVAL, 0, 0},
        {"a negative whence", F_SETLK_OP, F_WRLCK, -1, 0, 1, EINVAL, 0, 0},
        {"a bad whence even for a probe", F_GETLK_OP, F_WRLCK, 7, 0, 1, EINVAL, 0, 0},
        {"a negative start", F_SETLK_OP, F_WRLCK, SEEK_SET, -1, 1, EINVAL, 0, 0},
        {"before the start from the end", F_SETLK_OP, F_WRLCK, SEEK_END, -SIZE - 1, 1, EINVAL, 0, 0},
        {"length -1 from 0", F_SETLK_OP, F_WRLCK, SEEK_SET, 0, -1, EINVAL, 0, 0},
        {"a negative length", F_SETLK_OP, F_WRLCK, SEEK_SET, 50, -10, EINVAL, 0, 0},
        {"the most negative length", F_SETLK_OP, F_WRLCK, SEEK_SET, 50, INT64_MIN, EINVAL, 0, 0},
        {"start + length past the largest offset", F_SETLK_OP, F_WRLCK, SEEK_SET, INT64_MAX, 2, EINVAL, 0, 0},
        {"the largest length from 2", F_SETLK_OP, F_WRLCK, SEEK_SET, 2, INT64_MAX, EINVAL, 0, 0},
        {"the end plus the largest start", F_SETLK_OP, F_WRLCK, SEEK_END, INT64_MAX, 1, EINVAL, 0, 0},
        {"an unlock of a bad range", F_UNLCK_OP, F_UNLCK, SEEK_SET, -5, 1, EINVAL, 0, 0},
        {"a set that is an unlock", F_SETLK_OP, F_UNLCK, SEEK_SET, 0, 1, EINVAL, 0, 0},
        {"an unknown type", F_SETLK_OP, 9, SEEK_SET, 0, 1, EINVAL, 0, 0},
        {"the last byte of all", F_SETLK_OP, F_WRLCK, SEEK_SET, INT64_MAX, 1, 0, INT64_MAX, INT64_MAX},
        {"the largest length from 0", F_SETLK_OP, F_WRLCK, SEEK_SET, 0, INT64_MAX, 0, 0, INT64_MAX - 1},
        {"the largest length from 1 ends on the last byte", F_SETLK_OP, F_WRLCK, SEEK_SET, 1, INT64_MAX, 0, 1, INT64_MAX},
        {"from the end", F_SETLK_OP, F_RDLCK, SEEK_END, -10, 5, 0, 90, 94},
        {"from the end, to the end", F_SETLK_OP, F_RDLCK, SEEK_END, 0, 0, 0, 100, TO_END},
        {"the position is added by the caller", F_SETLK_OP, F_RDLCK, SEEK_CUR, 7, 1, 0, 7, 7},
    };
    for (const Case& c : cases) {
        int error = op(&owners_[0], c.op, c.type, c.start, c.len, F_POSIX, c.whence, SIZE);
        EXPECT_EQ(error, c.error) << c.what;
        if (error == 0) EXPECT_EQ(list(), (std::vector<Rec>{{0, c.type, c.first, c.last}})) << c.what;
        EXPECT_EQ(unlock(0, 0, 0), 0);
        EXPECT_EQ(head_, nullptr) << c.what;
    }
    // An operation the list does not know, once there is a list.
    ASSERT_EQ(set(0, F_RDLCK, 0, 1), 0);
    EXPECT_EQ(op(&owners_[0], 5, F_RDLCK, 0, 1), EINVAL);
}

TEST_F(LockfTest, GetlkAnswers) {
    uint64_t calls = M_LOCKF->ks_calls;
    EXPECT_EQ(probe(1, F_WRLCK, 0, 0), F_UNLCK);
    EXPECT_EQ(M_LOCKF->ks_calls, calls) << "a probe of a file without locks allocates nothing";

    ASSERT_EQ(set(0, F_RDLCK, 10, 10), 0);
    ASSERT_EQ(set(0, F_WRLCK, 30, 0), 0);
    struct Case {
        int16_t type;
        off_t start, len;
        int16_t type_seen;
        off_t start_seen, len_seen;
    };
    const Case cases[] = {
        {F_RDLCK, 0, 10, F_UNLCK, 0, 0},     // shared with shared: no conflict
        {F_RDLCK, 25, 10, F_WRLCK, 30, 0},   // the exclusive lock, to the end: length 0
        {F_WRLCK, 15, 1, F_RDLCK, 10, 10},
        {F_WRLCK, 0, 0, F_RDLCK, 10, 10},    // the first on the list
    };
    for (const Case& c : cases) {
        EXPECT_EQ(probe(1, c.type, c.start, c.len), c.type_seen) << c.start;
        if (c.type_seen == F_UNLCK) continue;
        EXPECT_EQ(fl_.l_start, c.start_seen);
        EXPECT_EQ(fl_.l_len, c.len_seen);
        EXPECT_EQ(fl_.l_pid, 100);
        EXPECT_EQ(fl_.l_whence, SEEK_SET);
    }
    EXPECT_EQ(probe(0, F_WRLCK, 0, 0), F_UNLCK) << "an owner's own locks never block it";

    // A whole-file lock belongs to an open file: no process to name.
    EXPECT_EQ(unlock(0, 0, 0), 0);
    void* file = &fl_;
    ASSERT_EQ(op(file, F_SETLK_OP, F_RDLCK, 0, 0, F_FLOCK), 0);
    EXPECT_EQ(probe(0, F_WRLCK, 5, 1), F_RDLCK);
    EXPECT_EQ(fl_.l_pid, -1);
    EXPECT_EQ(fl_.l_len, 0);
    EXPECT_EQ(op(file, F_UNLCK_OP, F_UNLCK, 0, 0, F_FLOCK), 0);
    EXPECT_EQ(probe(0, F_WRLCK, 0, 0), F_UNLCK);
    ASSERT_EQ(set(0, F_RDLCK, 10, 10), 0);
    EXPECT_EQ(set(1, F_WRLCK, 12, 1), EAGAIN) << "without F_WAIT a conflict fails at once";
}

// The woken sleeper p runs again, as the switch would have picked it.
void resume(proc* p) {
    remrunqueue(p);
    curproc = p;
}

// Runs fn as process p (the hook's sleeper comes back as the running one afterwards).
template <typename F>
void as(proc* p, F fn) {
    proc* was = curproc;
    curproc = p;
    fn();
    curproc = was;
}

// Owner 0 waits for owner 1's lock; owner 1 asking for owner 0's is refused, and once it
// lets go owner 0 wakes with its lock.
TEST_F(LockfTest, TwoProcessCycleIsRefused) {
    proc* a = &owners_[0];
    proc* b = &owners_[1];
    ASSERT_EQ(set(0, F_WRLCK, 0, 10), 0);
    as(b, [&] { ASSERT_EQ(set(1, F_WRLCK, 10, 10), 0); });
    int sleeps = 0;
    on_switch = [&](proc* p) {
        ASSERT_EQ(p, a);
        ASSERT_EQ(sleeps++, 0);
        ASSERT_STREQ(a->p_wmesg, "lockf");
        as(b, [&] {
            EXPECT_EQ(op(b, F_SETLK_OP, F_WRLCK, 5, 1, F_POSIX | F_WAIT), EDEADLK);
            EXPECT_EQ(op(b, F_SETLK_OP, F_RDLCK, 0, 0, F_POSIX | F_WAIT), EDEADLK) << "any range of a's";
            EXPECT_EQ(unlock(1, 10, 10), 0);
        });
        EXPECT_EQ(a->p_wchan, nullptr) << "b's unlock woke a";
        resume(a);
    };
    EXPECT_EQ(op(a, F_SETLK_OP, F_WRLCK, 15, 1, F_POSIX | F_WAIT), 0);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(list(), (std::vector<Rec>{{0, F_WRLCK, 0, 9}, {0, F_WRLCK, 15, 15}}));
}

// a waits for b, b for c; c asking for a's lock closes the cycle.
TEST_F(LockfTest, ThreeProcessCycleIsRefused) {
    proc* a = &owners_[0];
    proc* b = &owners_[1];
    proc* c = &owners_[2];
    ASSERT_EQ(set(0, F_WRLCK, 0, 10), 0);
    as(b, [&] { ASSERT_EQ(set(1, F_WRLCK, 10, 10), 0); });
    as(c, [&] { ASSERT_EQ(set(2, F_WRLCK, 20, 10), 0); });
    int depth = 0;
    on_switch = [&](proc* p) {
        depth++;
        if (p == a) {  // a waits for b's 10..19; b now waits for c's 20..29
            as(b, [&] { EXPECT_EQ(op(b, F_SETLK_OP, F_WRLCK, 25, 1, F_POSIX | F_WAIT), 0); });
            as(b, [&] { EXPECT_EQ(unlock(1, 0, 0), 0); });
            resume(a);
        } else {
            ASSERT_EQ(p, b);
            as(c, [&] {
                EXPECT_EQ(op(c, F_SETLK_OP, F_WRLCK, 0, 1, F_POSIX | F_WAIT), EDEADLK);
                EXPECT_EQ(op(c, F_SETLK_OP, F_WRLCK, 0, 1, F_POSIX), EAGAIN);
                EXPECT_EQ(unlock(2, 20, 10), 0);
            });
            EXPECT_EQ(b->p_wchan, nullptr);
            resume(b);
        }
    };
    EXPECT_EQ(op(a, F_SETLK_OP, F_WRLCK, 12, 1, F_POSIX | F_WAIT), 0);
    EXPECT_EQ(depth, 2);
    EXPECT_EQ(list(), (std::vector<Rec>{{0, F_WRLCK, 0, 9}, {0, F_WRLCK, 12, 12}}));

    // The chain followed is at most maxlockdepth long: with 1 the same cycle is missed, and c
    // sleeps until a lets go of the byte it wants.
    int saved = maxlockdepth;
    maxlockdepth = 1;
    as(b, [&] { ASSERT_EQ(set(1, F_WRLCK, 10, 1), 0); });
    as(c, [&] { ASSERT_EQ(set(2, F_WRLCK, 20, 1), 0); });
    depth = 0;
    on_switch = [&](proc* p) {
        depth++;
        if (p == a) {
            as(b, [&] { EXPECT_EQ(op(b, F_SETLK_OP, F_WRLCK, 20, 1, F_POSIX | F_WAIT), 0); });
            as(b, [&] { EXPECT_EQ(unlock(1, 0, 0), 0); });
            resume(a);
        } else if (p == b) {
            as(c, [&] { EXPECT_EQ(op(c, F_SETLK_OP, F_WRLCK, 0, 1, F_POSIX | F_WAIT), 0); });
            as(c, [&] { EXPECT_EQ(unlock(2, 0, 0), 0); });
            resume(b);
        } else {
            ASSERT_EQ(p, c);
            EXPECT_EQ(unlock(0, 0, 1), 0);
            resume(c);
        }
    };
    EXPECT_EQ(op(a, F_SETLK_OP, F_WRLCK, 10, 1, F_POSIX | F_WAIT), 0);
    maxlockdepth = saved;
    EXPECT_EQ(depth, 3);
    EXPECT_EQ(list(), (std::vector<Rec>{{0, F_WRLCK, 1, 9}, {0, F_WRLCK, 10, 10}, {0, F_WRLCK, 12, 12}}));
}

}  // namespace
}  // namespace rk
