// The module and kernel-linker system calls: what root and uid 1000 may do and see, the
// walks over files and modules, and hostile arguments (bad ids, versions, addresses, paths).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cred_fixture.h"
#include "kld_builder.h"
#include "kld_fixture.h"
#include "kern/linker/link_elf.h"
#include "kern/linker/linker_preload.h"
#include "kern/syscall/sysargs.h"

namespace rk {
namespace {

using credt::Ids;
using credt::TestProc;
using host::KldBuilder;
using host::Preload;

constexpr Ids ROOT = {0, 0, 0};
constexpr Ids USER = {1000, 1000, 1000};

int refuse_unload(module_t, int what, void*) { return what == MOD_UNLOAD ? EBUSY : 0; }

class KldCalls : public host::KldTest {
protected:
    void SetUp() override {
        linker_ready();
        static bool added = [] { return linker_add_class("elf32", nullptr, &link_elf_class_ops) == 0; }();
        ASSERT_TRUE(added);
        uihashinit();
        KldTest::SetUp();
        saved_ = preload_metadata;
        KldBuilder kb;
        kb.syms = {{"mod_word", KldBuilder::data_word(3), 4, 1}};
        obj_ = kb.build();
        pl_.add("mod.ko", "elf module", &obj_);
        preload_metadata = pl_.finish();
    }
    void TearDown() override {
        host::copy_hook = nullptr;
        preload_metadata = saved_;
        KldTest::TearDown();
    }
    int load(proc* p, const char* path) {
        kldload_args a{path};
        return kldload(p, &a);
    }
    int unload(proc* p, int id) {
        kldunload_args a{id};
        return kldunload(p, &a);
    }
    int stat(proc* p, int id, kld_file_stat* st) {
        kldstat_args a{id, st};
        return kldstat(p, &a);
    }
    int next(proc* p, int id) {
        kldnext_args a{id};
        int error = kldnext(p, &a);
        return error != 0 ? -error : p->p_retval[0];
    }
    std::vector<uint8_t> obj_;
    Preload pl_;
    caddr_t saved_ = nullptr;
    TestProc root_{ROOT, ROOT};
    TestProc user_{USER, USER};
};

TEST_F(KldCalls, RootLoadsFindsWalksAndUnloads) {
    proc* p = &root_.p;
    ASSERT_EQ(load(p, "mod"), 0);
    int id = p->p_retval[0];
    EXPECT_EQ(load(p, "/modules/mod.ko"), EEXIST) << "the same last component";
    EXPECT_EQ(p->p_retval[0], -1);
    kldfind_args f{"/modules/mod.ko"};
    ASSERT_EQ(kldfind(p, &f), 0);
    EXPECT_EQ(p->p_retval[0], id);
    EXPECT_EQ(next(p, 0), kernel_->id);
    EXPECT_EQ(next(p, kernel_->id), id);
    EXPECT_EQ(next(p, id), 0);
    EXPECT_EQ(next(p, id + 100), -ENOENT);

    kld_file_stat st;
    st.version = sizeof(st);
    ASSERT_EQ(stat(p, id, &st), 0);
    linker_file_t lf = linker_find_file_by_id(id);
    EXPECT_STREQ(st.name, "mod.ko");
    EXPECT_EQ(st.id, id);
    EXPECT_EQ(st.refs, 1);
    EXPECT_EQ(st.address, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lf->address)));
    EXPECT_EQ(st.size, lf->size);

    kld_sym_lookup req{sizeof(kld_sym_lookup), static_cast<uint32_t>(reinterpret_cast<uintptr_t>("mod_word")), 0, 0};
    kldsym_args sa{0, KLDSYM_LOOKUP, &req};
    ASSERT_EQ(kldsym(p, &sa), 0);
    EXPECT_EQ(req.symvalue, st.address + KldBuilder::data_word(3));
    EXPECT_EQ(req.symsize, 4u);
    kldsym_args in_kernel{kernel_->id, KLDSYM_LOOKUP, &req};
    EXPECT_EQ(kldsym(p, &in_kernel), ENOENT) << "looked up in that file only";

    host::console_take();
    EXPECT_EQ(unload(p, kernel_->id), EBUSY);
    EXPECT_EQ(host::console_take(), "linkerunload: attempt to unload file that was loaded by the kernel\n");
    EXPECT_EQ(unload(p, id), 0);
    EXPECT_EQ(unload(p, id), ENOENT);
    EXPECT_EQ(preload_search_by_name("mod.ko"), nullptr);
}

// uid 1000 may look but not change, and is not told where anything lies.
TEST_F(KldCalls, AnUnprivilegedProcessSeesNoAddresses) {
    ASSERT_EQ(load(&root_.p, "mod"), 0);
    int id = root_.p.p_retval[0];
    proc* p = &user_.p;
    EXPECT_EQ(load(p, "mod"), EPERM);
    EXPECT_EQ(unload(p, id), EPERM);
    kld_file_stat st;
    st.version = sizeof(st);
    ASSERT_EQ(stat(p, id, &st), 0);
    EXPECT_EQ(st.address, 0u);
    EXPECT_EQ(st.size, linker_find_file_by_id(id)->size);
    kld_sym_lookup req{sizeof(kld_sym_lookup), static_cast<uint32_t>(reinterpret_cast<uintptr_t>("mod_word")), 0, 0};
    kldsym_args sa{0, KLDSYM_LOOKUP, &req};
    EXPECT_EQ(kldsym(p, &sa), EPERM);
    EXPECT_EQ(req.symvalue, 0u);
    EXPECT_EQ(unload(&root_.p, id), 0);
}

TEST_F(KldCalls, HostileArguments) {
    proc* p = &root_.p;
    ASSERT_EQ(load(p, "mod"), 0);
    int id = p->p_retval[0];
    kld_file_stat st;
    struct {
        int32_t version;
        int id;
        int want;
    } stats[] = {{sizeof(st), id + 50, ENOENT}, {sizeof(st), -1, ENOENT}, {sizeof(st) - 4, id, EINVAL},
                 {0x7fffffff, id, EINVAL}, {-1, id, EINVAL}};
    for (auto& c : stats) {
        st.version = c.version;
        EXPECT_EQ(stat(p, c.id, &st), c.want) << c.version << " " << c.id;
    }
    // A status record at an address that faults, either way.
    credt::bad_user_addr = &st;
    host::copy_hook = credt::fail_bad_addr;
    st.version = sizeof(st);
    EXPECT_EQ(stat(p, id, &st), EFAULT);
    credt::bad_user_addr = "mod";
    EXPECT_EQ(load(p, static_cast<const char*>(credt::bad_user_addr)), EFAULT);
    host::copy_hook = nullptr;
    // Paths without their end inside the limit.
    std::string longpath(4096, 'a');
    EXPECT_EQ(load(p, longpath.c_str()), ENAMETOOLONG);
    kldfind_args f{longpath.c_str()};
    EXPECT_EQ(kldfind(p, &f), ENAMETOOLONG);
    std::string longname(40, 'm');
    modfind_args mf{longname.c_str()};
    EXPECT_EQ(modfind(p, &mf), ENAMETOOLONG);
    // Symbol requests.
    kld_sym_lookup req{sizeof(kld_sym_lookup), static_cast<uint32_t>(reinterpret_cast<uintptr_t>("nothing")), 0, 0};
    kldsym_args sa{0, KLDSYM_LOOKUP, &req};
    EXPECT_EQ(kldsym(p, &sa), ENOENT);
    sa.cmd = 2;
    EXPECT_EQ(kldsym(p, &sa), EINVAL);
    sa.cmd = KLDSYM_LOOKUP;
    req.version = 12;
    EXPECT_EQ(kldsym(p, &sa), EINVAL);
    req.version = sizeof(req);
    sa.fileid = id + 77;
    EXPECT_EQ(kldsym(p, &sa), ENOENT);
    for (int bad : {0, -1, id + 9}) {
        kldfirstmod_args fm{bad};
        if (bad != 0) EXPECT_EQ(kldfirstmod(p, &fm), ENOENT);
        kldunload_args ua{bad};
        EXPECT_EQ(kldunload(p, &ua), ENOENT);
    }
    EXPECT_EQ(unload(p, id), 0);
}

TEST_F(KldCalls, ModuleWalksAndStatus) {
    proc* p = &user_.p;
    linker_file_t f = fake("f", {});
    moduledata a{"walk_a", nullptr, nullptr}, b{"walk_b", nullptr, nullptr};
    ASSERT_EQ(module_register(&a, f), 0);
    ASSERT_EQ(module_register(&b, f), 0);
    int ida = module_lookupbyname("walk_a")->id, idb = module_lookupbyname("walk_b")->id;
    modfind_args mf{"walk_b"};
    ASSERT_EQ(modfind(p, &mf), 0);
    EXPECT_EQ(p->p_retval[0], idb);
    modfind_args none{"walk_c"};
    EXPECT_EQ(modfind(p, &none), ENOENT);
    EXPECT_EQ(p->p_retval[0], -1);
    modnext_args n0{0};
    ASSERT_EQ(modnext(p, &n0), 0);
    EXPECT_EQ(p->p_retval[0], modules.first()->id);
    modnext_args na{ida};
    ASSERT_EQ(modnext(p, &na), 0);
    EXPECT_EQ(p->p_retval[0], idb);
    modnext_args nb{idb};
    ASSERT_EQ(modnext(p, &nb), 0);
    EXPECT_EQ(p->p_retval[0], 0);
    modnext_args bad{-3};
    EXPECT_EQ(modnext(p, &bad), ENOENT);
    EXPECT_EQ(p->p_retval[0], -1);
    modfnext_args fa{ida};
    ASSERT_EQ(modfnext(p, &fa), 0);
    EXPECT_EQ(p->p_retval[0], idb);
    kldfirstmod_args fm{f->id};
    ASSERT_EQ(kldfirstmod(p, &fm), 0);
    EXPECT_EQ(p->p_retval[0], ida);

    // Version 44 writes 44 bytes and no more.
    module_stat ms;
    memset(&ms, 0x77, sizeof(ms));
    ms.version = MODULE_STAT_V1;
    modstat_args sa{idb, &ms};
    ASSERT_EQ(modstat(p, &sa), 0);
    EXPECT_STREQ(ms.name, "walk_b");
    EXPECT_EQ(ms.data, static_cast<intptr_t>(0x77777777));
    ms.version = 7;
    EXPECT_EQ(modstat(p, &sa), EINVAL);
    credt::bad_user_addr = &ms;
    host::copy_hook = credt::fail_bad_addr;
    ms.version = MODULE_STAT_V2;
    EXPECT_EQ(modstat(p, &sa), EFAULT);
    host::copy_hook = nullptr;
    EXPECT_EQ(linker_file_unload(f), 0);
}

// kldunload of a file whose module refuses: the error comes back, the user reference is
// restored and the file and the refusing module stay as they were.
TEST_F(KldCalls, ARefusedUnloadRestoresTheUserReference) {
    proc* p = &root_.p;
    linker_file_t f = fake("f", {});
    f->userrefs = 1;
    moduledata ok{"goes", nullptr, nullptr}, stays{"stays", refuse_unload, nullptr};
    ASSERT_EQ(module_register(&ok, f), 0);
    ASSERT_EQ(module_register(&stays, f), 0);
    EXPECT_EQ(unload(p, f->id), EBUSY);
    EXPECT_EQ(f->userrefs, 1);
    EXPECT_EQ(f->refs, 1);
    EXPECT_EQ(linker_find_file_by_id(f->id), f);
    EXPECT_EQ(module_lookupbyname("goes"), nullptr);
    EXPECT_EQ(f->modules.first(), module_lookupbyname("stays"));
    // Done by hand: the refusing module is released, then the file goes.
    module_release(module_lookupbyname("stays"));
    EXPECT_EQ(unload(p, f->id), 0);
}

}  // namespace
}  // namespace rk
