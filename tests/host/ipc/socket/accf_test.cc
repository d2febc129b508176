// Accept filters: the registry through the module events (twice loaded, unloaded only when
// allowed, re-enabled under the same record), installing and reading back SO_ACCEPTFILTER,
// and a filter deleted while installed: later connections are queued, never handed to a
// null upcall. The registry outlives each test, so each test uses its own filter names.
#include <gtest/gtest.h>

#include <string>

#include "fake_proto.h"
#include "host.h"
#include "kern/linker/linker_set.h"
#include "kern/linker/module.h"
#include "kern/sysctl/sysctl.h"

SET_DECLARE(sysctl_set);

namespace rk {
namespace {

using host::AF_FAKE;

int upcalls, creates, destroys;
void* create_ok(socket*, char* arg) {
    creates++;
    return arg[0] == 'x' ? nullptr : &creates;  // an argument starting with 'x' is refused
}
void destroy(socket*) { destroys++; }
void hold(socket*, void*, int) { upcalls++; }

accept_filter filter(const char* name) {
    accept_filter f = {{}, hold, create_ok, destroy, nullptr};
    strlcpy(f.accf_name, name, sizeof f.accf_name);
    return f;
}

class AcceptFilters : public host::SocketTest {
protected:
    void SetUp() override {
        host::SocketTest::SetUp();
        upcalls = creates = destroys = 0;
        accf_ = M_ACCF->ks_inuse;
    }
    void TearDown() override {
        set_unloadable(0);
        host::SocketTest::TearDown();
    }
    // Through sysctl, by name, as an administrator would.
    static void set_unloadable(int v) {
        static bool registered;
        if (!registered) sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set));
        registered = true;
        const char text[] = "net.inet.accf.unloadable";
        int meta[2] = {0, SYSCTL_META_NAME2OID}, name[CTL_MAXNAME];
        size_t len = sizeof name;
        ASSERT_EQ(kernel_sysctl(nullptr, meta, 2, name, &len, text, strlen(text), &len), 0);
        u_int n = static_cast<u_int>(len / sizeof(int));
        ASSERT_EQ(kernel_sysctl(nullptr, name, n, nullptr, nullptr, &v, sizeof v, nullptr), 0);
    }
    socket* listener() {
        socket* so = nullptr;
        EXPECT_EQ(socreate(AF_FAKE, &so, SOCK_STREAM, 0, &user_.p), 0);
        EXPECT_EQ(solisten(so, 5, &user_.p), 0);
        return so;
    }
    static int install(socket* so, const char* name, const char* arg, size_t size = sizeof(accept_filter_arg)) {
        accept_filter_arg a = {};
        strlcpy(a.af_name, name, sizeof a.af_name);
        strlcpy(a.af_arg, arg, sizeof a.af_arg);
        sockopt s = {SOPT_SET, SOL_SOCKET, SO_ACCEPTFILTER, &a, size, nullptr};
        return sosetopt(so, &s);
    }
    static int read_back(socket* so, accept_filter_arg* a) {
        memset(a, 0xee, sizeof *a);
        sockopt s = {SOPT_GET, SOL_SOCKET, SO_ACCEPTFILTER, a, sizeof *a, nullptr};
        return sogetopt(so, &s);
    }
    static socket* connection(socket* l) {
        socket* c = sonewconn(l, 0);
        soisconnected(c);
        return c;
    }
    host::User user_{100};
    int32_t accf_;
};

TEST_F(AcceptFilters, ModuleEvents) {
    accept_filter mod = filter("modev");
    EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_LOAD, &mod), 0);
    accept_filter* rec = accept_filt_get("modev");
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(rec, &mod) << "the registry keeps its own copy";
    EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_LOAD, &mod), EEXIST);
    EXPECT_EQ(M_ACCF->ks_inuse, accf_ + 1) << "the refused copy is freed";
    EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_UNLOAD, &mod), EOPNOTSUPP) << "unloading not allowed";
    EXPECT_EQ(rec->accf_callback, hold);
    set_unloadable(1);
    EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_UNLOAD, &mod), 0);
    EXPECT_EQ(accept_filt_get("modev"), rec) << "a deleted filter stays registered";
    EXPECT_EQ(rec->accf_callback, nullptr);
    accept_filter other = filter("modev-none");
    EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_UNLOAD, &other), ENOENT);
    EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_LOAD, &mod), 0);
    EXPECT_EQ(accept_filt_get("modev"), rec) << "re-enabled under the same record";
    EXPECT_EQ(rec->accf_callback, hold);
    EXPECT_EQ(M_ACCF->ks_inuse, accf_ + 1);
    EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_SHUTDOWN, &mod), 0);
    EXPECT_EQ(accept_filt_generic_mod_event(nullptr, 7, &mod), EOPNOTSUPP);
}

TEST_F(AcceptFilters, InstallingAndReadingBack) {
    accept_filter mod = filter("opt");
    ASSERT_EQ(accept_filt_generic_mod_event(nullptr, MOD_LOAD, &mod), 0);
    int32_t base = M_ACCF->ks_inuse;
    socket* so = nullptr;
    ASSERT_EQ(socreate(AF_FAKE, &so, SOCK_STREAM, 0, &user_.p), 0);
    accept_filter_arg a;
    EXPECT_EQ(install(so, "opt", ""), EINVAL) << "not listening";
    EXPECT_EQ(read_back(so, &a), EINVAL);
    ASSERT_EQ(solisten(so, 5, &user_.p), 0);
    struct Case {
        const char* name;
        const char* arg;
        size_t size;
        int error;
    };
    for (Case c : {Case{"nosuch", "", 256, ENOENT}, Case{"opt", "", 255, EINVAL}, Case{"opt", "xno", 256, EINVAL}}) {
        EXPECT_EQ(install(so, c.name, c.arg, c.size), c.error) << c.name << " " << c.arg;
        EXPECT_FALSE(so->so_options & SO_ACCEPTFILTER);
        EXPECT_EQ(M_ACCF->ks_inuse, base) << "nothing kept after a refusal";
    }
    ASSERT_EQ(read_back(so, &a), 0);
    EXPECT_EQ(a.af_name[0], 0) << "no filter: a zeroed value";
    EXPECT_EQ(a.af_arg[239], 0);
    ASSERT_EQ(install(so, "opt", "arg"), 0);
    EXPECT_TRUE(so->so_options & SO_ACCEPTFILTER);
    EXPECT_EQ(install(so, "opt", "arg"), EINVAL) << "one filter per listener";
    ASSERT_EQ(read_back(so, &a), 0);
    EXPECT_STREQ(a.af_name, "opt");
    EXPECT_STREQ(a.af_arg, "opt") << "the argument part holds the stored name copy";
    EXPECT_EQ(soclose(so), 0);
    EXPECT_EQ(destroys, 1);
    EXPECT_EQ(M_ACCF->ks_inuse, base);
}

TEST_F(AcceptFilters, ADeletedFilterNeverGivesANullUpcall) {
    accept_filter mod = filter("gone");
    ASSERT_EQ(accept_filt_generic_mod_event(nullptr, MOD_LOAD, &mod), 0);
    socket* l = listener();
    ASSERT_EQ(install(l, "gone", ""), 0);
    socket* held = connection(l);
    EXPECT_EQ(upcalls, 1);
    EXPECT_TRUE(held->so_state & SS_INCOMP);
    set_unloadable(1);
    ASSERT_EQ(accept_filt_generic_mod_event(nullptr, MOD_UNLOAD, &mod), 0);
    socket* ready = connection(l);
    EXPECT_EQ(upcalls, 1);
    EXPECT_TRUE(ready->so_state & SS_COMP) << "queued as if no filter were installed";
    EXPECT_EQ(ready->so_upcall, nullptr);
    ASSERT_EQ(accept_filt_generic_mod_event(nullptr, MOD_LOAD, &mod), 0);
    socket* again = connection(l);
    EXPECT_EQ(upcalls, 2) << "loaded again, it holds connections again";
    EXPECT_TRUE(again->so_state & SS_INCOMP);
    EXPECT_EQ(soclose(l), 0);
}

}  // namespace
}  // namespace rk
