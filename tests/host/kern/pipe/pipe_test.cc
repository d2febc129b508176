// Pipes through the descriptor calls, without sleeping: a random run of non-blocking reads
// and writes against a byte-queue model (wrap-around, partial and atomic writes), the big
// buffer limit, fstat, FIONREAD, poll, end of file and EPIPE, and a write that finds no
// kernel space or no kernel map entry left (ENOMEM, or a normal buffer for a big write).
// Every test leaves files, tables and kernel space as it found them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <optional>
#include <random>
#include <vector>

#include "fd_fixture.h"
#include "host.h"
#include "kern/event/select.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/filio.h"
#include "kern/fd/sys_generic.h"
#include "kern/pipe/pipe.h"
#include "kern/proc/pgrp.h"
#include "kern/proc/proc.h"
#include "kern/sig/sigio.h"
#include "kern/sig/signalvar.h"
#include "tc_fixed.h"
#include "vfs/syscalls/stat.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"
#include "vm/vm_zone.h"

namespace rk {
namespace {

class PipeTest : public ::testing::Test {
public:
    void SetUp() override {
        testing::tc_fixed_set_uptime({100, 0});
        kva_ = amountpipekva;
        fp_.emplace(p_, 5, std::initializer_list<malloc_type*>{M_FILE, M_FILEDESC});
    }
    void TearDown() override {
        fp_.reset();
        EXPECT_EQ(amountpipekva, kva_) << "pipe kernel space leaked";
        EXPECT_EQ(nbigpipe, 0);
    }
    static uint32_t u(const void* a) { return fdt::uaddr(a); }
    // A pipe with both ends non-blocking: {read end, write end}.
    std::pair<int, int> make(bool nonblocking = true) {
        EXPECT_EQ(sys_pipe(&p_, nullptr), 0);
        int r = p_.p_retval[0], w = p_.p_retval[1];
        if (nonblocking)
            for (int fd : {r, w}) fd_getfile(p_.p_fd, static_cast<uint32_t>(fd))->f_flag |= FNONBLOCK;
        return {r, w};
    }
    // The call's result: the count moved, or -error.
    template <typename A>
    int rw(int (*call)(proc*, A*), int fd, void* buf, uint32_t n) {
        A a{static_cast<uint32_t>(fd), u(buf), n};
        int error = call(&p_, &a);
        return error != 0 ? -error : p_.p_retval[0];
    }
    int sys_close(int fd) {
        close_args a{static_cast<uint32_t>(fd)};
        return close(&p_, &a);
    }
    int poll1(int fd, int events) {
        pollfd f = {fd, static_cast<int16_t>(events), 0};
        poll_args a{u(&f), 1, 0};
        EXPECT_EQ(poll(&p_, &a), 0);
        return f.revents;
    }
    stat fstat_of(int fd) {
        stat sb{};
        EXPECT_EQ(fo_stat(fd_getfile(p_.p_fd, static_cast<uint32_t>(fd)), &sb, &p_), 0);
        return sb;
    }

    proc p_{};
    std::optional<fdt::FdProc> fp_;
    uint32_t kva_ = 0;
};

// Random non-blocking traffic against a byte queue: what comes out is what went in, a
// write of at most 512 bytes goes whole or not at all, a larger one takes what room there
// is, and the buffer never holds more than its size.
TEST_F(PipeTest, RandomTrafficMatchesQueueModel) {
    auto [r, w] = make();
    std::mt19937 rng(14);
    std::deque<uint8_t> model;
    std::vector<uint8_t> buf(20000);
    uint8_t next = 0;
    for (int step = 0; step < 3000; step++) {
        bool small = rng() % 3 == 0;
        uint32_t n = small ? 1 + rng() % 512 : 1 + rng() % 6000;
        if (rng() % 2 == 0) {
            for (uint32_t i = 0; i < n; i++) buf[i] = next++;
            uint32_t room = PIPE_SIZE - static_cast<uint32_t>(model.size());
            int got = rw(write, w, buf.data(), n);
            uint32_t want = n <= PIPE_BUF ? (n <= room ? n : 0) : std::min(n, room);
            ASSERT_EQ(got, want == 0 ? -EAGAIN : static_cast<int>(want)) << "step " << step << " n " << n << " room " << room;
            next = static_cast<uint8_t>(next - (n - want));
            model.insert(model.end(), buf.begin(), buf.begin() + want);
        } else {
            int got = rw(read, r, buf.data(), n);
            uint32_t want = std::min<uint32_t>(n, static_cast<uint32_t>(model.size()));
            ASSERT_EQ(got, want == 0 ? -EAGAIN : static_cast<int>(want)) << "step " << step;
            for (uint32_t i = 0; i < want; i++, model.pop_front()) ASSERT_EQ(buf[i], model.front()) << "step " << step;
        }
        int nread = -1;
        ASSERT_EQ(fo_ioctl(fd_getfile(p_.p_fd, static_cast<uint32_t>(r)), FIONREAD, reinterpret_cast<caddr_t>(&nread), &p_), 0);
        ASSERT_EQ(nread, static_cast<int>(model.size()));
    }
    EXPECT_EQ(sys_close(r), 0);
    EXPECT_EQ(sys_close(w), 0);
}

TEST_F(PipeTest, StatPollAndEndOfFile) {
    auto [r, w] = make();
    EXPECT_EQ(poll1(r, POLLIN), 0) << "nothing to read";
    EXPECT_EQ(poll1(w, POLLOUT), POLLOUT);
    std::vector<uint8_t> buf(PIPE_SIZE);
    EXPECT_EQ(rw(write, w, buf.data(), 5000), 5000);
    stat sb = fstat_of(r);
    EXPECT_EQ(sb.st_mode, 0010000);
    EXPECT_EQ(sb.st_size, 5000);
    EXPECT_EQ(sb.st_blksize, PIPE_SIZE);
    EXPECT_EQ(sb.st_blocks, 1);
    EXPECT_EQ(poll1(r, POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
    EXPECT_EQ(rw(write, w, buf.data(), PIPE_SIZE - 5000 - 511), PIPE_SIZE - 5000 - 511);
    EXPECT_EQ(poll1(w, POLLOUT), 0) << "511 bytes free is not writable";
    EXPECT_EQ(rw(read, r, buf.data(), 1), 1);
    EXPECT_EQ(poll1(w, POLLOUT), POLLOUT) << "512 is";
    EXPECT_EQ(sys_close(w), 0);
    EXPECT_EQ(poll1(r, POLLIN), POLLIN | POLLHUP) << "the writer gone: readable and hung up";
    EXPECT_EQ(rw(read, r, buf.data(), PIPE_SIZE), PIPE_SIZE - 512) << "the data stays readable";
    EXPECT_EQ(rw(read, r, buf.data(), 10), 0) << "then end of file";
    EXPECT_EQ(sys_close(r), 0);
}

TEST_F(PipeTest, WriteWithReaderGoneIsEpipe) {
    auto [r, w] = make();
    EXPECT_EQ(sys_close(r), 0);
    char c = 'x';
    EXPECT_EQ(rw(write, w, &c, 1), -EPIPE);
    EXPECT_TRUE(sigismember(&p_.p_siglist, SIGPIPE)) << "with SIGPIPE";
    EXPECT_EQ(poll1(w, POLLOUT), POLLOUT | POLLHUP);
    EXPECT_EQ(sys_close(w), 0);
}

TEST_F(PipeTest, ThirtyThirdLargeWriterKeepsNormalBuffer) {
    std::vector<std::pair<int, int>> pipes;
    std::vector<uint8_t> buf(20000);
    for (int i = 0; i < MAXPIPESIZE_BIG + 1; i++) {
        pipes.push_back(make());
        EXPECT_GT(rw(write, pipes.back().second, buf.data(), 20000), 0);
    }
    EXPECT_EQ(nbigpipe, MAXPIPESIZE_BIG);
    EXPECT_EQ(fstat_of(pipes[0].first).st_blksize, BIG_PIPE_SIZE);
    EXPECT_EQ(fstat_of(pipes.back().first).st_blksize, PIPE_SIZE);
    EXPECT_EQ(rw(read, pipes[0].first, buf.data(), 20000), 20000) << "a big buffer holds the whole write";
    for (auto [r, w] : pipes) {
        EXPECT_EQ(sys_close(r), 0);
        EXPECT_EQ(sys_close(w), 0);
    }
}

// The owner and SIGIO: set through FIOSETOWN (a process) or TIOCSPGRP (a group, given
// positive), read back through FIOGETOWN and TIOCGPGRP; with FIOASYNC data arriving sends
// SIGIO. Unknown commands are ENOTTY.
TEST_F(PipeTest, OwnerAndSigio) {
    session sess{};
    pgrp grp{};
    sess.s_leader = &p_;
    grp.pg_session = &sess;
    grp.pg_id = 5;
    p_.p_pgrp = &grp;
    auto [r, w] = make();
    file* fp = fd_getfile(p_.p_fd, static_cast<uint32_t>(r));
    auto io = [&](u_long com, int v) {
        int error = fo_ioctl(fp, com, reinterpret_cast<caddr_t>(&v), &p_);
        return error != 0 ? -error : v;
    };
    EXPECT_EQ(io(FIOSETOWN, 5), 5) << "no error";
    EXPECT_EQ(io(FIOGETOWN, 0), 5);
    EXPECT_EQ(io(TIOCGPGRP, 0), -5);
    EXPECT_EQ(io(FIOASYNC, 1), 1);
    char c = 'x';
    EXPECT_EQ(rw(write, w, &c, 1), 1);
    EXPECT_TRUE(sigismember(&p_.p_siglist, SIGIO)) << "data arrived for an asynchronous reader";
    EXPECT_EQ(io(FIONREAD, 0), 1);
    EXPECT_EQ(io(FIONBIO, 1), 1);
    EXPECT_EQ(io(0x40047401, 0), -ENOTTY);
    EXPECT_EQ(io(TIOCSPGRP, 5), 5) << "the group, given positive";
    EXPECT_EQ(io(FIOGETOWN, 0), -5);
    EXPECT_EQ(sys_close(r), 0);
    EXPECT_EQ(grp.pg_sigiolst, nullptr) << "the close gave the owner record back";
    EXPECT_EQ(sys_close(w), 0);
    p_.p_pgrp = nullptr;
}

// With the kernel map full the first write cannot get its buffer: ENOMEM for the writer,
// and the pipe still works once there is room again. A write that asked for a big buffer
// gives the big-buffer count back.
TEST_F(PipeTest, NoKernelSpaceIsEnomem) {
    for (uint32_t n : {1u, 20000u}) {
        auto [r, w] = make();
        std::vector<std::pair<vm_offset_t, vm_size_t>> taken;
        for (vm_size_t chunk = 64u << 20; chunk >= PAGE_SIZE; chunk /= 2) {
            vm_offset_t a;
            while ((a = kmem_alloc_pageable(kernel_map, chunk)) != 0) taken.push_back({a, chunk});
        }
        std::vector<char> buf(n, 'x');
        EXPECT_EQ(rw(write, w, buf.data(), n), -ENOMEM) << n;
        EXPECT_EQ(nbigpipe, 0) << n;
        for (auto [a, size] : taken) kmem_free(kernel_map, a, size);
        EXPECT_EQ(rw(write, w, buf.data(), n), static_cast<int>(n)) << n;
        EXPECT_EQ(nbigpipe, n > PIPE_SIZE ? 1 : 0) << n;
        EXPECT_EQ(rw(read, r, buf.data(), n), static_cast<int>(n)) << n;
        EXPECT_EQ(sys_close(r), 0);
        EXPECT_EQ(sys_close(w), 0);
    }
}

// Kernel map space and entries taken away from pipes, as by other users' programs under
// memory pressure; each is given back when the record goes.
class KernelShort {
public:
    ~KernelShort() {
        for (void* e : entries_) zfreei(kmap_entries(), e);
        for (vm_page* m : pages_) vm_page_free(m);
        if (obj_ != nullptr) vm_object_deallocate(obj_);
        for (auto [a, size] : space_) kmem_free(kernel_map, a, size);
    }
    // Every address of the kernel map but `left` bytes in one piece.
    void space(vm_size_t left) {
        for (vm_size_t chunk = 64u << 20; chunk >= PAGE_SIZE; chunk /= 2) {
            vm_offset_t a;
            while ((a = kmem_alloc_pageable(kernel_map, chunk)) != 0) space_.push_back({a, chunk});
        }
        if (left == 0) return;
        auto big = std::find_if(space_.begin(), space_.end(), [&](auto& t) { return t.second > left; });
        ASSERT_NE(big, space_.end());
        vm_size_t size = big->second;
        kmem_free(kernel_map, big->first, size);
        space_.erase(big);
        vm_offset_t a = kmem_alloc_pageable(kernel_map, size - left);
        ASSERT_NE(a, 0u);
        space_.push_back({a, size - left});
    }
    // Every free page and every free entry of the interrupt-safe entry zone, so that a new
    // kernel map entry finds neither an item nor a page to refill from.
    void entries() {
        obj_ = vm_object_allocate(OBJT_DEFAULT, 1u << 20);
        for (vm_pindex_t i = 0;; i++) {
            vm_page* m = vm_page_alloc(obj_, i, VM_ALLOC_INTERRUPT);
            if (m == nullptr) break;
            pages_.push_back(m);
        }
        while (void* e = zalloci(kmap_entries())) entries_.push_back(e);
    }

private:
    static vm_zone* kmap_entries() {
        for (vm_zone* z = zlist; z != nullptr; z = z->znext)
            if (strcmp(z->zname, "KMAP ENTRY") == 0) return z;
        throw std::logic_error("no KMAP ENTRY zone");
    }
    std::vector<std::pair<vm_offset_t, vm_size_t>> space_;
    vm_object* obj_ = nullptr;
    std::vector<vm_page*> pages_;
    std::vector<void*> entries_;
};

// A write that finds no kernel map entry for its buffer is the writer's ENOMEM, not a panic;
// a big write that finds room for a normal buffer only goes on with one. Afterwards the pipe
// works as before.
TEST_F(PipeTest, KernelShortWriteFailsOrFallsBack) {
    struct Case {
        const char* what;
        void (*take)(KernelShort&);
        uint32_t n;
        int got;  // the write's result
    };
    const Case cases[] = {
        {"no map entry, small write", [](KernelShort& k) { k.entries(); }, 1, -ENOMEM},
        {"no map entry, big write", [](KernelShort& k) { k.entries(); }, 20000, -ENOMEM},
        {"room for a normal buffer only", [](KernelShort& k) { k.space(PIPE_SIZE); }, 20000, int(PIPE_SIZE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [r, w] = make();
        std::vector<char> buf(c.n, 'x');
        {
            KernelShort k;
            c.take(k);
            EXPECT_EQ(rw(write, w, buf.data(), c.n), c.got);
            EXPECT_EQ(nbigpipe, 0);
        }
        int left = c.got > 0 ? c.got : 0;
        EXPECT_EQ(rw(read, r, buf.data(), c.n), left > 0 ? left : -EAGAIN);
        EXPECT_EQ(rw(write, w, buf.data(), c.n), static_cast<int>(c.n)) << "with kernel memory back";
        EXPECT_EQ(rw(read, r, buf.data(), c.n), static_cast<int>(c.n));
        EXPECT_EQ(sys_close(r), 0);
        EXPECT_EQ(sys_close(w), 0);
    }
}

// The items of a zone down to where the next allocation refills it; given back at the end.
class ZoneDrained {
public:
    explicit ZoneDrained(const char* name) {
        for (vm_zone* z = zlist; z != nullptr && z_ == nullptr; z = z->znext)
            if (strcmp(z->zname, name) == 0) z_ = z;
        if (z_ == nullptr) throw std::logic_error(name);
        while (z_->zfreecnt > z_->zfreemin) items_.push_back(zalloc_nowait(z_));
    }
    ~ZoneDrained() {
        for (void* i : items_) zfree(z_, i);
    }

private:
    vm_zone* z_ = nullptr;
    std::vector<void*> items_;
};

// kmem_map without a free page of address space, and kernel_map held by another process (a
// sleeper waiting for pages), so that zones refill from kmem_map: a new pipe's records and a
// first write's buffer object cannot be had. The caller gets ENOMEM rather than a wait for
// room that no free may ever make (the writer's own pipes may hold it); then all works again.
TEST_F(PipeTest, NoRoomForRecordsIsEnomemNotAWait) {
    auto [r, w] = make();
    std::vector<std::pair<vm_offset_t, vm_offset_t>> fillers;
    {
        vm_map_lock(kmem_map);
        for (vm_map_entry* e = &kmem_map->header;;) {
            vm_offset_t start = e == &kmem_map->header ? vm_map_min(kmem_map) : e->end;
            vm_map_entry* next = e->next;
            vm_offset_t end = next == &kmem_map->header ? vm_map_max(kmem_map) : next->start;
            if (start < end &&
                vm_map_insert(kmem_map, nullptr, 0, start, end, VM_PROT_ALL, VM_PROT_ALL, 0) == KERN_SUCCESS)
                fillers.emplace_back(start, end);
            if (next == &kmem_map->header) break;
            e = next;
        }
        vm_map_unlock(kmem_map);
        ZoneDrained objects("VM OBJECT"), pipes("PIPE");
        proc sleeper{};
        sleeper.p_pid = 99;
        ASSERT_EQ(lockmgr(&kernel_map->lock, LK_EXCLUSIVE, nullptr, &sleeper), 0);
        char b = 'x';
        try {
            EXPECT_EQ(rw(write, w, &b, 1), -ENOMEM) << "the first write";
            EXPECT_EQ(sys_pipe(&p_, nullptr), ENOMEM) << "a new pipe";
        } catch (const host::Panic& e) {
            ADD_FAILURE() << e.what();
            panicstr = nullptr;
        }
        (void)lockmgr(&kernel_map->lock, LK_RELEASE, nullptr, &sleeper);
    }
    for (auto [start, end] : fillers) kmem_free(kmem_map, start, end - start);
    char b = 'y';
    EXPECT_EQ(rw(write, w, &b, 1), 1) << "with room again";
    EXPECT_EQ(rw(read, r, &b, 1), 1);
    EXPECT_EQ(sys_close(r), 0);
    EXPECT_EQ(sys_close(w), 0);
}

}  // namespace
}  // namespace rk
