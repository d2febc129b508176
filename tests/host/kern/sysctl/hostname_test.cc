// Host names, the domain name, uname and the absent System V IPC calls.
#include <sys/mman.h>

#include <mutex>

#include "cred_fixture.h"
#include "kern/kernel.h"
#include "kern/linker/linker_set.h"
#include "kern/sig/signalvar.h"
#include "kern/syscall/sysv_ipc.h"
#include "kern/sysctl/hostname.h"
#include "kern/sysctl/sysctl.h"
#include "tc_fixed.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"

SET_DECLARE(sysctl_set);

namespace rk {
namespace {

using credt::Ids;
using credt::TestProc;

constexpr Ids ROOT = {0, 0, 0};
constexpr Ids USER = {100, 100, 100};

// Calls through the sysctl layer check user buffers against the running process's map: the
// running process here maps the whole user range, and the buffers are host pages placed
// below its top.
class HostName : public credt::CredFixture {
protected:
    static constexpr size_t USER_BYTES = 2 * PAGE_SIZE;
    static char* user_pages() {
        for (uintptr_t a = 0x90000000; a >= 0x48000000; a -= 0x08000000) {
            void* p = ::mmap(reinterpret_cast<void*>(a), USER_BYTES, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == reinterpret_cast<void*>(a)) return static_cast<char*>(p);
            if (p != MAP_FAILED) ::munmap(p, USER_BYTES);
        }
        return nullptr;
    }

    void SetUp() override {
        CredFixture::SetUp();
        static std::once_flag once;
        std::call_once(once, [] { sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set)); });
        vm_ = vmspace_alloc(PAGE_SIZE, VM_MAXUSER_ADDRESS);
        ASSERT_EQ(vm_map_insert(&vm_->vm_map, nullptr, 0, PAGE_SIZE, VM_MAXUSER_ADDRESS, VM_PROT_ALL, VM_PROT_ALL, 0),
                  KERN_SUCCESS);
        running_.p_vmspace = vm_;
        curproc = &running_;
        user_ = user_pages();
        ASSERT_NE(user_, nullptr) << "no host pages below the user top";
        strlcpy(hostname, "router1", sizeof hostname);
        strlcpy(domainname, "example.net", sizeof domainname);
    }
    void TearDown() override {
        hostname[0] = domainname[0] = '\0';
        hostid = 0;
        curproc = nullptr;
        vmspace_free(vm_);
        if (user_ != nullptr) ::munmap(user_, USER_BYTES);
        CredFixture::TearDown();
    }
    vmspace* vm_ = nullptr;
    proc running_{};
    char* user_ = nullptr;
};

TEST_F(HostName, DomainNameSizes) {
    TestProc root(ROOT, {}), user(USER, {});
    std::string name(255, 'd');
    setdomainname_args a = {name.data(), 255};
    EXPECT_EQ(setdomainname(&user.p, &a), EPERM);
    ASSERT_EQ(setdomainname(&root.p, &a), 0);
    EXPECT_EQ(strlen(domainname), 255u);
    std::string longer(300, 'e');
    for (uint32_t len : {256u, static_cast<uint32_t>(-1), 0x80000000u}) {
        a = {longer.data(), len};
        EXPECT_EQ(setdomainname(&root.p, &a), EINVAL) << len;
    }
    EXPECT_EQ(domainname[0], 'd') << "a refused name changes nothing";

    a = {name.data(), 3};
    credt::bad_user_addr = name.data();
    host::copy_hook = credt::fail_bad_addr;
    EXPECT_EQ(setdomainname(&root.p, &a), EFAULT);
    host::copy_hook = nullptr;
    EXPECT_EQ(strlen(domainname), 255u) << "a failed copy leaves the old name";
}

TEST_F(HostName, GetDomainNameCopiesTheNul) {
    TestProc user(USER, {});
    char buf[64];
    memset(buf, 'x', sizeof buf);
    getdomainname_args a = {buf, sizeof buf};
    ASSERT_EQ(getdomainname(&user.p, &a), 0);
    EXPECT_STREQ(buf, "example.net");
    EXPECT_EQ(buf[12], 'x') << "no more than the name and its NUL";
    memset(buf, 'x', sizeof buf);
    a.len = 4;
    ASSERT_EQ(getdomainname(&user.p, &a), 0);
    EXPECT_EQ(std::string(buf, 5), "examx");
}

TEST_F(HostName, HostNameAndJails) {
    TestProc root(ROOT, {}), user(USER, {}), jailed(ROOT, {});
    prison* pr = credt::test_prison("cell", 1);
    credt::put_in(jailed, pr);
    char* buf = user_;
    ogethostname_args a = {buf, 64};
    ASSERT_EQ(ogethostname(&user.p, &a), 0);
    EXPECT_STREQ(buf, "router1");
    ASSERT_EQ(ogethostname(&jailed.p, &a), 0);
    EXPECT_STREQ(buf, "cell") << "a jailed process sees its prison's name";

    char* renamed = user_ + 100;
    strlcpy(renamed, "cell-b", 8);
    osethostname_args b = {renamed, 6};
    EXPECT_EQ(osethostname(&user.p, &b), EPERM);
    ASSERT_EQ(osethostname(&jailed.p, &b), 0);
    EXPECT_STREQ(pr->pr_host, "cell-b");
    EXPECT_STREQ(hostname, "router1") << "the jail renamed only itself";
    jail_set_hostname_allowed = 0;
    EXPECT_EQ(osethostname(&jailed.p, &b), EPERM);
    jail_set_hostname_allowed = 1;
    ASSERT_EQ(osethostname(&root.p, &b), 0);
    EXPECT_STREQ(hostname, "cell-b");
    prison_free(pr);
}

TEST_F(HostName, HostId) {
    TestProc root(ROOT, {}), user(USER, {});
    osethostid_args a = {0x1234};
    EXPECT_EQ(osethostid(&user.p, &a), EPERM);
    ASSERT_EQ(osethostid(&root.p, &a), 0);
    ASSERT_EQ(ogethostid(&user.p, nullptr), 0);
    EXPECT_EQ(user.p.p_retval[0], 0x1234);
    EXPECT_EQ(oquota(&user.p, nullptr), ENOSYS);
}

TEST_F(HostName, UnameFields) {
    TestProc user(USER, {});
    std::string long_name(40, 'h');
    strlcpy(hostname, long_name.c_str(), sizeof hostname);
    utsname& u = *reinterpret_cast<utsname*>(user_);
    memset(&u, 'x', sizeof u);
    uname_args a = {&u};
    ASSERT_EQ(uname(&user.p, &a), 0);
    EXPECT_STREQ(u.sysname, ostype);
    EXPECT_STREQ(u.release, osrelease);
    EXPECT_STREQ(u.machine, "i386");
    EXPECT_EQ(std::string(u.nodename), long_name.substr(0, 31)) << "a long name is cut, not an error";
    char v[SYS_NMLN];
    uname_version(version, v);
    EXPECT_STREQ(u.version, v);
}

TEST_F(HostName, VersionField) {
    struct Row {
        const char* text;
        const char* want;
    } rows[] = {
        {"VANTO 1.0 #0: Mon Dec 14 2026", "#0"},
        {"#12 build: date", "#12 build"},
        {"", ""},
        {"no mark: here", ""},
        {"K #0123456789012345678901234567890123456789", "#012345678901234567890123456789"},
    };
    for (const Row& r : rows) {
        char out[SYS_NMLN];
        uname_version(r.text, out);
        EXPECT_STREQ(out, r.want) << r.text;
    }
}

TEST_F(HostName, SystemVCallsLogAndFail) {
    // The limiter's record lives on between runs: each run starts well after the last.
    static int32_t run_at = 1000;
    run_at += 1000;
    testing::tc_fixed_set_uptime({run_at, 0});
    TestProc user(USER, {});
    int (*calls[])(proc*, void*) = {semsys, __semctl, semget, semop, msgsys, msgctl, msgget,
                                    msgsnd, msgrcv, shmsys, shmat, shmctl, shmdt, shmget};
    ASSERT_EQ(semget(&user.p, nullptr), EINVAL);
    EXPECT_NE(user.p.p_siglist.bits[0] & (1u << (SIGSYS - 1)), 0u);
    EXPECT_EQ(host::console_take(),
              "cmd tproc pid " + std::to_string(user.p.p_pid) + " tried to use non-present SYSVSEM\n");
    // A program looping on the calls does not flood the log.
    for (int round = 0; round < 20; round++)
        for (auto call : calls) EXPECT_EQ(call(&user.p, nullptr), EINVAL);
    std::string out = host::console_take();
    size_t lines = std::count(out.begin(), out.end(), '\n');
    EXPECT_LE(lines, 10u) << out;
    testing::tc_fixed_set_uptime({0, 0});
}

}  // namespace
}  // namespace rk
