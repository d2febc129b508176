// sendfile over the fake stream protocol from an in-memory regular file: what is sent for
// offsets, counts, headers and trailers; the argument errors; a non-blocking socket without
// room; pages wired until the last mbuf lending them is freed; and the wait for a sendfile
// buffer ending on a signal. The buffer windows are host memory here (the host's page mapping
// does nothing), so the bytes sent are the bytes read into the windows. Leak-checked:
// windows, wirings, sockets, mbufs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_proto.h"
#include "host.h"
#include "ipc/mbuf/sf_buf.h"
#include "ipc/socket/uipc_syscalls.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/kernel.h"
#include "kern/sig/signalvar.h"
#include "kern/syscall/sysent.h"
#include "machine/globaldata.h"
#include "memtree_fixture.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"

namespace rk {
namespace {

using host::AF_FAKE;
using host::Fake;

constexpr int kSysSocket = 97;
constexpr uint32_t kFileSize = 10000;  // three pages, the last one partial

class Sendfile : public host::SocketTest {
protected:
    static void SetUpTestSuite() {
        host::SocketTest::SetUpTestSuite();
        static std::vector<char> windows;
        if (windows.empty()) {
            windows.assign((nsfbufs + 1) * PAGE_SIZE, 0);
            auto base = reinterpret_cast<uintptr_t>(windows.data());
            sf_buf_setup(static_cast<vm_offset_t>((base + PAGE_MASK) & ~static_cast<uintptr_t>(PAGE_MASK)));
        }
    }
    void SetUp() override {
        host::SocketTest::SetUp();
        files_ = M_FILE->ks_inuse;
        user_.p.p_fd = fdinit(&user_.p);
        user_.lim.pl_rlimit[RLIMIT_NOFILE] = {64, 64};
        for (uint32_t i = 0; i < kFileSize; i++) data_.push_back(static_cast<char>('A' + i % 26 + i / 4096));
        static int files;
        std::string path = "/sendfile/" + std::to_string(files++);
        vp_ = memtree_add(path.c_str(), data_.data(), kFileSize, 0, 0444);
        ASSERT_NE(vp_, nullptr);
        vp_->v_object = file_object();
        file_ = vnode_file(FREAD);
        Fake::sndspace = 65536;  // room for the file and more: nothing drains the buffer here
        sock_ = stream();
    }
    void TearDown() override {
        EXPECT_EQ(sf_buf_free_count(), nsfbufs) << "every window back";
        fdfree(&user_.p);
        vm_object_deallocate(vp_->v_object);
        vp_->v_object = nullptr;
        EXPECT_EQ(vp_->v_usecount, 1) << "the call's vnode reference dropped";
        memtree_remove(vp_);
        EXPECT_EQ(M_FILE->ks_inuse, files_);
        host::SocketTest::TearDown();
    }
    int vnode_file(uint16_t flags, int16_t type = DTYPE_VNODE) {
        file* fp;
        int fd;
        EXPECT_EQ(falloc(&user_.p, &fp, &fd), 0);
        fp->f_type = type;
        fp->f_flag = flags;
        fp->f_data = vp_;
        return fd;
    }
    int stream(int type = SOCK_STREAM, bool connected = true) {
        int32_t a[3] = {AF_FAKE, type, 0};
        EXPECT_EQ(sysent[kSysSocket].sy_call(&user_.p, a), 0);
        int fd = user_.p.p_retval[0];
        if (connected) so(fd)->so_state |= SS_ISCONNECTED;
        return fd;
    }
    socket* so(int fd) { return static_cast<socket*>(fd_getfile(user_.p.p_fd, static_cast<uint32_t>(fd))->f_data); }
    int send(int fd, int s, int64_t offset, uint32_t nbytes, const sf_hdtr* hdtr = nullptr) {
        sendfile_args a{static_cast<uint32_t>(fd), static_cast<uint32_t>(s), offset, nbytes, hdtr, &sbytes_, 0};
        sbytes_ = -1;
        return sendfile(&user_.p, &a);
    }
    // What the socket holds to send, taken out of it.
    std::string sent(int s) {
        sockbuf* sb = &so(s)->so_snd;
        std::string out(sb->sb_cc, '\0');
        if (sb->sb_mb != nullptr) m_copydata(sb->sb_mb, 0, static_cast<int>(out.size()), out.data());
        sbflush(sb);
        return out;
    }
    std::string bytes(size_t off, size_t n) const { return std::string(data_.data() + off, n); }
    // A new object for the file: here a resident page's bytes stay in the window that read
    // them, so each case starts with none resident.
    void renew_object() {
        vm_object_deallocate(vp_->v_object);
        vp_->v_object = file_object();
    }
    // An anonymous object standing for the file's: its size is what sendfile reads.
    static vm_object* file_object() {
        vm_object* obj = vm_object_allocate(OBJT_DEFAULT, 3);
        obj->un_pager.vnp.vnp_size = kFileSize;
        return obj;
    }
    vm_page* page(vm_pindex_t i) { return vm_page_lookup(vp_->v_object, i); }

    host::User user_{100};
    std::vector<char> data_;
    vnode* vp_ = nullptr;
    int file_ = -1, sock_ = -1;
    int64_t sbytes_ = -1;
    int32_t files_ = 0;
};

TEST_F(Sendfile, ArgumentErrors) {
    int wronly = vnode_file(FWRITE);
    int pipe = vnode_file(FREAD, DTYPE_PIPE);
    int dgram = stream(SOCK_DGRAM);
    int unconnected = stream(SOCK_STREAM, false);
    struct Case {
        int fd, s;
        int64_t offset;
        int error;
    };
    const Case cases[] = {
        {wronly, sock_, 0, EBADF},   {40, sock_, 0, EBADF},       {pipe, sock_, 0, EINVAL},
        {file_, dgram, 0, EINVAL},   {file_, unconnected, 0, ENOTCONN}, {file_, sock_, -1, EINVAL},
        {file_, file_, 0, ENOTSOCK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.fd, c.s, c.offset, 0), c.error) << c.fd << " " << c.s;
        EXPECT_EQ(sbytes_, 0) << "the count is written in every case";
    }
    vp_->v_type = VDIR;
    EXPECT_EQ(send(file_, sock_, 0, 0), EINVAL) << "not a regular file";
    vp_->v_type = VREG;
    vm_object* obj = vp_->v_object;
    vp_->v_object = nullptr;
    EXPECT_EQ(send(file_, sock_, 0, 0), EINVAL) << "no VM object";
    vp_->v_object = obj;
    EXPECT_EQ(sent(sock_), "");
}

TEST_F(Sendfile, WhatIsSent) {
    char head[] = "HEAD", tail[] = "TAILS";
    iovec h = {head, 4}, t = {tail, 5};
    sf_hdtr both = {&h, 1, &t, 1};
    struct Case {
        int64_t offset;
        uint32_t nbytes;
        bool hdtr;
        size_t from, n;
    };
    const Case cases[] = {
        {0, 0, false, 0, kFileSize},         // the whole file
        {100, 0, false, 100, kFileSize - 100},  // from an offset to the end
        {4000, 5000, true, 4000, 5000},     // a count across pages, with header and trailer
        {kFileSize, 0, true, 0, 0},          // at the end: only header and trailer
        {kFileSize + 5000, 7, false, 0, 0},  // past the end: nothing
    };
    for (const Case& c : cases) {
        ASSERT_EQ(send(file_, sock_, c.offset, c.nbytes, c.hdtr ? &both : nullptr), 0) << c.offset;
        std::string want = bytes(c.from, c.n);
        if (c.hdtr) want = "HEAD" + want + "TAILS";
        EXPECT_EQ(sbytes_, static_cast<int64_t>(want.size())) << c.offset;
        EXPECT_TRUE(sent(sock_) == want) << c.offset;
        renew_object();
    }
}

TEST_F(Sendfile, ANonBlockingSocketWithoutRoom) {
    socket* so = this->so(sock_);
    so->so_state |= SS_NBIO;
    ASSERT_EQ(send(file_, sock_, 0, 0), 0);  // the whole file fits the buffer
    so->so_snd.sb_mbmax = so->so_snd.sb_mbcnt;  // no room left
    EXPECT_EQ(send(file_, sock_, 0, 0), EAGAIN);
    EXPECT_EQ(sbytes_, 0);
    socantsendmore(so);
    EXPECT_EQ(send(file_, sock_, 0, 0), EPIPE);
    EXPECT_EQ(sent(sock_), bytes(0, kFileSize));
}

TEST_F(Sendfile, PagesStayWiredWhileAnMbufLendsThem) {
    ASSERT_EQ(send(file_, sock_, 0, 100), 0);
    vm_page* m = page(0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->wire_count, 1);
    EXPECT_EQ(m->valid, VM_PAGE_BITS_ALL);
    mbuf* copy = m_copym(so(sock_)->so_snd.sb_mb, 0, M_COPYALL, M_DONTWAIT);
    EXPECT_EQ(sent(sock_), bytes(0, 100));
    EXPECT_EQ(m->wire_count, 1) << "the copy still lends the page";
    EXPECT_EQ(sf_buf_free_count(), nsfbufs - 1);
    m_freem(copy);
    EXPECT_EQ(m->wire_count, 0);
    EXPECT_EQ(page(0), m) << "the page stays with its file";
    // Sent again, the resident valid page is not read again.
    data_[0] = '#';
    ASSERT_EQ(send(file_, sock_, 0, 1), 0);
    EXPECT_EQ(page(0), m);
    EXPECT_EQ(sent(sock_), "A");
}

TEST_F(Sendfile, TheWaitForAWindowEndsOnASignal) {
    std::vector<sf_buf*> taken;
    while (sf_buf_free_count() > 0) taken.push_back(sf_buf_alloc());
    proc* saved = curproc;
    int saved_cold = cold;
    curproc = &user_.p;
    cold = 0;  // a real sleep, which the pending signal ends at once
    sigaddset(&user_.p.p_siglist, SIGINT);
    EXPECT_EQ(sf_buf_alloc(), nullptr);
    EXPECT_EQ(send(file_, sock_, 0, 0), EINTR);
    EXPECT_EQ(sbytes_, 0);
    EXPECT_EQ(page(0), nullptr) << "the page never read went back";
    sigdelset(&user_.p.p_siglist, SIGINT);
    curproc = saved;
    cold = saved_cold;
    for (sf_buf* sf : taken) sf_buf_free(reinterpret_cast<caddr_t>(sf->kva), PAGE_SIZE);
    EXPECT_EQ(sent(sock_), "");
    EXPECT_PANIC(sf_buf_free(reinterpret_cast<caddr_t>(taken[0]->kva), PAGE_SIZE), "sf_buf_free: freeing free sf_buf");
    EXPECT_PANIC(sf_buf_ref(reinterpret_cast<caddr_t>(taken[0]->kva), PAGE_SIZE),
                 "sf_buf_ref: referencing a free sf_buf");
}

}  // namespace
}  // namespace rk
