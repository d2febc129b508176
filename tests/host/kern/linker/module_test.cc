// Modules and their files: registration and its messages, ids and status records, load
// failures at start-up, shutdown events, a file's start-up records, and unloads that a module
// of the file refuses half way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kld_fixture.h"
#include "kern/systm.h"

namespace rk {
namespace {

// Event handlers that log what they were sent and answer from a per-module table.
struct Handler {
    std::string name;
    int refuse_load = 0, refuse_unload = 0;
    std::vector<int> events;
};

int log_event(module_t, int what, void* arg) {
    auto* h = static_cast<Handler*>(arg);
    h->events.push_back(what);
    if (what == MOD_LOAD) return h->refuse_load;
    if (what == MOD_UNLOAD) return h->refuse_unload;
    return 0;
}

class ModuleTest : public host::KldTest {
protected:
    moduledata& decl(Handler& h) {
        decls_.push_back({h.name.c_str(), log_event, &h});
        return decls_.back();
    }
    std::deque<moduledata> decls_;
};

TEST_F(ModuleTest, RegistrationNamesIdsAndStatus) {
    Handler a{"mod_a"}, b{"mod_b"};
    linker_file_t f = fake("f", {});
    ASSERT_EQ(module_register(&decl(a), f), 0);
    ASSERT_EQ(module_register(&decl(b), nullptr), 0) << "joins linker_current_file";
    module_t ma = module_lookupbyname("mod_a"), mb = module_lookupbyname("mod_b");
    ASSERT_NE(ma, nullptr);
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(ma->file, f);
    EXPECT_EQ(mb->file, kernel_);
    EXPECT_GT(module_getid(mb), module_getid(ma));
    EXPECT_EQ(module_lookupbyid(module_getid(ma)), ma);
    EXPECT_EQ(module_getfnext(ma), nullptr);

    Handler dup{"mod_a"};
    host::console_take();
    EXPECT_EQ(module_register(&decl(dup), f), EEXIST);
    EXPECT_EQ(host::console_take(), "module_register: module mod_a already exists!\n");

    intptr_t word = 0x1234;
    module_setspecific(ma, &word);
    struct {
        int32_t version;
        int id;
        int want;
        intptr_t data;
    } cases[] = {
        {MODULE_STAT_V1, module_getid(ma), 0, 0},
        {MODULE_STAT_V2, module_getid(ma), 0, 0x1234},
        {40, module_getid(ma), EINVAL, 0},
        {MODULE_STAT_V2, 0, ENOENT, 0},
        {MODULE_STAT_V2, -1, ENOENT, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.version);
        module_stat st;
        memset(&st, 0x55, sizeof(st));
        ASSERT_EQ(module_stat_fill(c.id, c.version, &st), c.want);
        if (c.want != 0) continue;
        EXPECT_STREQ(st.name, "mod_a");
        EXPECT_EQ(st.refs, 1);
        EXPECT_EQ(st.id, module_getid(ma));
        EXPECT_EQ(st.data, c.data) << "version 44 leaves the data word out";
    }
    module_release(ma);
    module_release(mb);
    EXPECT_EQ(module_lookupbyname("mod_a"), nullptr);
    EXPECT_EQ(linker_file_unload(f), 0);
}

TEST_F(ModuleTest, ALoadFailureAtStartUpUnregistersTheModule) {
    Handler h{"failing"};
    h.refuse_load = ENXIO;
    host::console_take();
    module_register_init(&decl(h));
    EXPECT_EQ(h.events, (std::vector<int>{MOD_LOAD, MOD_UNLOAD}));
    EXPECT_EQ(module_lookupbyname("failing"), nullptr);
    EXPECT_NE(host::console_take().find("module_register_init: MOD_LOAD (failing, "), std::string::npos);

    Handler ok{"fine"};
    module_register_init(&decl(ok));
    module_t m = module_lookupbyname("fine");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->file, kernel_);
    EXPECT_EQ(ok.events, (std::vector<int>{MOD_LOAD}));
    module_shutdown(nullptr, 0);
    EXPECT_EQ(ok.events, (std::vector<int>{MOD_LOAD, MOD_SHUTDOWN}));
    module_release(m);
    module stale{};
    EXPECT_PANIC(module_release(&stale), "module_release: bad reference count");
}

// Unloading a file sends its modules the unload event in turn. A refusal stops the unload
// where it is: the modules before it are gone, the file stays loaded with its reference, its
// list holds exactly the modules still loaded, and a later unload finishes the work.
TEST_F(ModuleTest, ARefusedUnloadLeavesTheFileConsistent) {
    Handler h1{"m1"}, h2{"m2"}, h3{"m3"};
    h2.refuse_unload = EBUSY;
    linker_file_t f = fake("f", {});
    host::FakeSyms* fs = host::fake_of(f);
    for (Handler* h : {&h1, &h2, &h3}) ASSERT_EQ(module_register(&decl(*h), f), 0);

    f->refs = 2;  // another file depends on f: no module hears anything
    EXPECT_EQ(linker_file_unload(f), 0);
    EXPECT_TRUE(h1.events.empty());
    EXPECT_EQ(f->refs, 1);

    EXPECT_EQ(linker_file_unload(f), EBUSY);
    EXPECT_EQ(linker_find_file_by_id(f->id), f);
    EXPECT_EQ(f->refs, 1);
    EXPECT_EQ(fs->unloads, 0);
    EXPECT_EQ(h1.events, (std::vector<int>{MOD_UNLOAD}));
    EXPECT_EQ(h2.events, (std::vector<int>{MOD_UNLOAD}));
    EXPECT_TRUE(h3.events.empty());
    EXPECT_EQ(module_lookupbyname("m1"), nullptr);
    std::vector<std::string> left;
    for (module_t m = f->modules.first(); m != nullptr; m = module_getfnext(m)) {
        left.push_back(m->name);
        EXPECT_EQ(m->file, f);
        EXPECT_EQ(module_lookupbyid(m->id), m);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"m2", "m3"}));

    h2.refuse_unload = 0;
    EXPECT_EQ(linker_file_unload(f), 0);
    EXPECT_EQ(h2.events, (std::vector<int>{MOD_UNLOAD, MOD_UNLOAD}));
    EXPECT_EQ(h3.events, (std::vector<int>{MOD_UNLOAD}));
    EXPECT_EQ(module_lookupbyname("m3"), nullptr);
    EXPECT_EQ(fs->unloads, 1);
}

// A module someone still references outlives its file without pointing at it.
TEST_F(ModuleTest, AHeldModuleOutlivesItsFile) {
    Handler h{"held"};
    linker_file_t f = fake("f", {});
    ASSERT_EQ(module_register(&decl(h), f), 0);
    module_t m = module_lookupbyname("held");
    module_reference(m);
    EXPECT_EQ(linker_file_unload(f), 0);
    EXPECT_EQ(module_lookupbyname("held"), m);
    EXPECT_EQ(m->file, nullptr);
    module_release(m);
    EXPECT_EQ(module_lookupbyname("held"), nullptr);
}

std::vector<std::string> ran;
void note(void* what) { ran.push_back(static_cast<const char*>(what)); }

// A file's start-up records run sorted by (stage, order) after its declared modules
// registered with it; its shut-down records run in the reverse order at the last unload.
// Set bounds that do not lie inside the file's image are not followed.
TEST_F(ModuleTest, StartUpRecordsOfAFile) {
    Handler h{"filemod"};
    moduledata& md = decl(h);
    sysinit recs[] = {
        {STARTUP_VFS, 2, note, const_cast<char*>("vfs2")},
        {STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE, module_register_init, &md},
        {STARTUP_VFS, 1, note, const_cast<char*>("vfs1")},
        {STARTUP_DUMMY, 0, note, const_cast<char*>("dummy")},
        {STARTUP_KMEM, 0, note, const_cast<char*>("kmem")},
    };
    sysinit unrecs[] = {
        {STARTUP_KMEM, 0, note, const_cast<char*>("un-kmem")},
        {STARTUP_VFS, 0, note, const_cast<char*>("un-vfs")},
    };
    linker_file_t f = fake("f", {});
    host::FakeSyms* fs = host::fake_of(f);
    for (int i = 0; i < 5; i++) fs->image[i] = &recs[i];
    fs->image[8] = &unrecs[0];
    fs->image[9] = &unrecs[1];
    fs->syms = {{"__start_set_sysinit_set", reinterpret_cast<caddr_t>(&fs->image[0]), 0},
                {"__stop_set_sysinit_set", reinterpret_cast<caddr_t>(&fs->image[5]), 0},
                {"__start_set_sysuninit_set", reinterpret_cast<caddr_t>(&fs->image[8]), 0},
                {"__stop_set_sysuninit_set", reinterpret_cast<caddr_t>(&fs->image[10]), 0}};
    ran.clear();
    linker_file_sysinit(f);
    f->flags |= LINKER_FILE_LINKED;
    EXPECT_EQ(ran, (std::vector<std::string>{"kmem", "vfs1", "vfs2"}));
    module_t m = module_lookupbyname("filemod");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->file, f);
    EXPECT_EQ(h.events, (std::vector<int>{MOD_LOAD}));
    EXPECT_EQ(recs[0].subsystem, STARTUP_VFS) << "the file's set is not reordered in place";

    // Hostile bounds: outside the image, reversed, misaligned.
    linker_file_t g = fake("g", {});
    host::FakeSyms* gs = host::fake_of(g);
    gs->image[0] = &recs[0];
    caddr_t base = reinterpret_cast<caddr_t>(gs->image.data());
    struct {
        caddr_t start, stop;
    } bad[] = {
        {base, base + g->size + sizeof(void*)},
        {base - sizeof(void*), base + sizeof(void*)},
        {base + 2 * sizeof(void*), base},
        {base + 1, base + 1 + sizeof(void*)},
    };
    for (auto& b : bad) {
        gs->syms = {{"__start_set_sysinit_set", b.start, 0}, {"__stop_set_sysinit_set", b.stop, 0}};
        ran.clear();
        linker_file_sysinit(g);
        EXPECT_TRUE(ran.empty());
    }
    gs->syms.clear();
    EXPECT_EQ(linker_file_unload(g), 0);

    ran.clear();
    EXPECT_EQ(linker_file_unload(f), 0);
    EXPECT_EQ(ran, (std::vector<std::string>{"un-vfs", "un-kmem"}));
    EXPECT_EQ(h.events, (std::vector<int>{MOD_LOAD, MOD_UNLOAD}));
}

}  // namespace
}  // namespace rk
