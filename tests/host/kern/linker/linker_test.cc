// The kernel linker's file list and module registry: symbol lookup order across files,
// common symbols, dependency references, loading through classes, start-up records of a
// file, module events and status records, and unloads that a module refuses half way.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kld_fixture.h"
#include "kern/cred/ucred.h"
#include "kern/systm.h"

namespace rk {
namespace {

using host::FakeSyms;
using host::fake_of;

class LinkerTest : public host::KldTest {
protected:
    // depends `file` on `dep` the way a class's load does: one more reference on dep.
    void depend(linker_file_t file, linker_file_t dep) {
        dep->refs++;
        ASSERT_EQ(linker_file_add_dependancy(file, dep), 0);
    }
    // The same, handing over the reference dep was made with (a dependency loaded for file).
    void adopt(linker_file_t file, linker_file_t dep) { ASSERT_EQ(linker_file_add_dependancy(file, dep), 0); }
    caddr_t addr(int i) { return reinterpret_cast<caddr_t>(&words_[i]); }
    uint32_t words_[16] = {};
};

// Which file's definition wins: own table, then the dependencies in order, then every other
// file in load order; a dependency's own dependencies are not searched before other files.
TEST_F(LinkerTest, LookupOrderAcrossFiles) {
    struct Case {
        const char* what;
        std::vector<const char*> defined_in;  // files defining "sym", each with its own address
        int deps;
        const char* want;  // null: not found
    } cases[] = {
        {"own table first", {"early", "deps_a", "file"}, 1, "file"},
        {"dependencies before earlier files", {"early", "deps_b"}, 1, "deps_b"},
        {"dependencies in order", {"deps_b", "deps_a"}, 1, "deps_a"},
        {"other files in load order", {"late", "early"}, 1, "early"},
        {"a dependency's dependency is an ordinary file", {"inner", "deps_b"}, 1, "deps_b"},
        {"kernel is a dependency", {"early", "kernel"}, 1, "kernel"},
        {"without dependencies only the own table", {"early", "deps_a"}, 0, nullptr},
        {"nowhere", {}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, caddr_t> where;
        auto syms = [&](const char* name) {
            std::vector<FakeSyms::Entry> v;
            for (size_t i = 0; i < c.defined_in.size(); i++)
                if (std::string(c.defined_in[i]) == name) {
                    v.push_back({"sym", addr(static_cast<int>(i)), 4});
                    where[name] = addr(static_cast<int>(i));
                }
            return v;
        };
        kernel_->priv = &fakes_.emplace_back();
        fake_of(kernel_)->syms = syms("kernel");
        linker_file_t inner = fake("inner", syms("inner"));
        linker_file_t early = fake("early", syms("early"));
        linker_file_t a = fake("deps_a", syms("deps_a"));
        linker_file_t b = fake("deps_b", syms("deps_b"));
        linker_file_t file = fake("file", syms("file"));
        linker_file_t late = fake("late", syms("late"));
        adopt(a, inner);
        depend(file, kernel_);
        adopt(file, a);
        adopt(file, b);
        caddr_t got = linker_file_lookup_symbol(file, "sym", c.deps);
        EXPECT_EQ(got, c.want != nullptr ? where[c.want] : nullptr);
        for (linker_file_t lf : {late, file, early}) EXPECT_EQ(linker_file_unload(lf), 0);
        // file held a, b and the kernel; a held inner
        EXPECT_EQ(linker_find_file_by_name("deps_a"), nullptr);
        EXPECT_EQ(linker_find_file_by_name("deps_b"), nullptr);
        EXPECT_EQ(linker_find_file_by_name("inner"), nullptr);
    }
}

TEST_F(LinkerTest, CommonSymbolsArePrivateZeroedAndFreed) {
    linker_file_t f = fake("f", {{"buf", nullptr, 6}});
    linker_file_t g = fake("g", {{"buf", nullptr, 6}});
    caddr_t p = linker_file_lookup_symbol(f, "buf", 1);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 8; i++) EXPECT_EQ(p[i], 0) << i;  // rounded up to 4 bytes, zeroed
    memset(p, 0xa5, 8);
    EXPECT_EQ(linker_file_lookup_symbol(f, "buf", 1), p) << "a second reference gets the same storage";
    caddr_t q = linker_file_lookup_symbol(g, "buf", 1);
    EXPECT_NE(q, p);
    EXPECT_EQ(q[0], 0);
    // A definition elsewhere wins over the common storage.
    linker_file_t h = fake("h", {{"buf2", addr(3), 4}});
    fake_of(f)->syms.push_back({"buf2", nullptr, 4});
    EXPECT_EQ(linker_file_lookup_symbol(f, "buf2", 1), addr(3));
    EXPECT_EQ(linker_file_lookup_symbol(f, "buf2", 0), linker_file_lookup_symbol(f, "buf2", 0));
    for (linker_file_t lf : {f, g, h}) EXPECT_EQ(linker_file_unload(lf), 0);
}

TEST_F(LinkerTest, DependencyReferencesAndUnloadOrder) {
    linker_file_t base = fake("base", {});
    linker_file_t user1 = fake("user1", {});
    linker_file_t user2 = fake("user2", {});
    depend(user1, base);
    depend(user2, base);
    EXPECT_EQ(base->refs, 3);
    EXPECT_EQ(user1->ndeps, 1);
    FakeSyms* fb = fake_of(base);
    EXPECT_EQ(linker_file_unload(base), 0) << "only the load's own reference goes";
    EXPECT_EQ(linker_find_file_by_id(base->id), base);
    EXPECT_EQ(linker_file_unload(user1), 0);
    EXPECT_EQ(base->refs, 1);
    EXPECT_EQ(fb->unloads, 0);
    EXPECT_EQ(linker_file_unload(user2), 0);
    EXPECT_EQ(fb->unloads, 1) << "the last dependant takes the base with it";
    EXPECT_EQ(linker_find_file_by_name("base"), nullptr);
}

TEST_F(LinkerTest, FilesAreNamedByTheLastComponentWithNewIds) {
    linker_file_t a = fake("/modules/foo.ko", {});
    linker_file_t b = fake("bar", {});
    EXPECT_STREQ(a->filename, "foo.ko");
    EXPECT_GT(b->id, a->id);
    EXPECT_EQ(linker_find_file_by_name("foo.ko"), a);
    EXPECT_EQ(linker_find_file_by_id(b->id), b);
    EXPECT_EQ(linker_find_file_by_id(b->id + 1), nullptr);
    EXPECT_STREQ(linker_basename("/modules/foo.ko"), "foo.ko");
    EXPECT_STREQ(linker_basename("foo"), "foo");
    EXPECT_STREQ(linker_basename("dir/"), "");
    for (linker_file_t lf : {a, b}) EXPECT_EQ(linker_file_unload(lf), 0);
}

// ------------------------------------------------------------------ loading through classes

// A class over a table: name -> (result, needed names). "x.ko" names are what it knows.
struct TableClass {
    struct Entry {
        int error;
        std::vector<std::string> needs;
    };
    std::map<std::string, Entry> known;
    std::vector<std::string> asked;
    host::KldTest* test;
};
TableClass* table_class;

int table_load(const char* name, linker_file_t* result) {
    TableClass* tc = table_class;
    if (tc == nullptr) return ENOENT;
    tc->asked.push_back(name);
    auto it = tc->known.find(name);
    if (it == tc->known.end()) return ENOENT;
    if (it->second.error != 0) return it->second.error;
    static FakeSyms none;
    linker_file_t lf = linker_make_file(name, &none, &host::fake_ops);
    for (const std::string& n : it->second.needs) {
        linker_file_t dep;
        int error = linker_load_file(n.c_str(), &dep);
        if (error == 0) error = linker_file_add_dependancy(lf, dep);
        if (error != 0) {
            (void)linker_file_unload(lf);
            return error;
        }
    }
    *result = lf;
    return 0;
}
const linker_class_ops table_class_ops = {table_load};

class LinkerLoadTest : public LinkerTest {
protected:
    void SetUp() override {
        linker_ready();
        static bool added = [] { return linker_add_class("table", nullptr, &table_class_ops) == 0; }();
        ASSERT_TRUE(added);
        LinkerTest::SetUp();
        tc_.test = this;
        table_class = &tc_;
    }
    void TearDown() override {
        table_class = nullptr;
        LinkerTest::TearDown();
    }
    TableClass tc_;
};

TEST_F(LinkerLoadTest, NameDotKoFirstThenThePlainName) {
    tc_.known["foo"] = {0, {}};
    linker_file_t lf = nullptr;
    ASSERT_EQ(linker_load_file("foo", &lf), 0);
    EXPECT_EQ(tc_.asked, (std::vector<std::string>{"foo.ko", "foo"}));
    EXPECT_STREQ(lf->filename, "foo");
    EXPECT_TRUE(lf->flags & LINKER_FILE_LINKED);
    tc_.asked.clear();
    linker_file_t again = nullptr;
    ASSERT_EQ(linker_load_file("foo", &again), 0);
    EXPECT_EQ(again, lf);
    EXPECT_EQ(lf->refs, 2);
    EXPECT_TRUE(tc_.asked.empty()) << "a loaded file is not asked for again";
    EXPECT_EQ(linker_file_unload(lf), 0);
    EXPECT_EQ(linker_file_unload(lf), 0);
}

TEST_F(LinkerLoadTest, ResultsOfTheClasses) {
    struct Case {
        const char* what;
        std::map<std::string, TableClass::Entry> known;
        const char* load;
        int want;
        std::vector<std::string> asked;
    } cases[] = {
        {"nowhere", {}, "nope", ENOENT, {"nope.ko", "nope"}},
        {"found but refused", {{"bad.ko", {ENOEXEC, {}}}}, "bad", ENOEXEC, {"bad.ko"}},
        {"the .ko name refused, the plain one not tried", {{"x.ko", {EFTYPE, {}}}, {"x", {0, {}}}}, "x", ENOEXEC, {"x.ko"}},
        {"a missing dependency", {{"top.ko", {0, {"gone"}}}}, "top", ENOENT, {"top.ko", "gone.ko", "gone", "top"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tc_.known = c.known;
        tc_.asked.clear();
        linker_file_t lf = nullptr;
        EXPECT_EQ(linker_load_file(c.load, &lf), c.want);
        EXPECT_EQ(lf, nullptr);
        EXPECT_EQ(tc_.asked, c.asked);
    }
}

TEST_F(LinkerLoadTest, DependenciesLoadOnceAndGoWithTheirLastUser) {
    tc_.known["a.ko"] = {0, {"common"}};
    tc_.known["b.ko"] = {0, {"common"}};
    tc_.known["common.ko"] = {0, {}};
    linker_file_t a, b;
    ASSERT_EQ(linker_load_file("a", &a), 0);
    ASSERT_EQ(linker_load_file("b", &b), 0);
    linker_file_t common = linker_find_file_by_name("common.ko");
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(common->refs, 2);
    EXPECT_EQ(a->deps[0], common);
    EXPECT_EQ(linker_file_unload(a), 0);
    EXPECT_EQ(linker_find_file_by_name("common.ko"), common);
    EXPECT_EQ(linker_file_unload(b), 0);
    EXPECT_EQ(linker_find_file_by_name("common.ko"), nullptr);
}

TEST_F(LinkerLoadTest, SecurelevelRefusesLoadsAndUnloads) {
    tc_.known["foo.ko"] = {0, {}};
    linker_file_t lf;
    ASSERT_EQ(linker_load_file("foo", &lf), 0);
    int saved = securelevel;
    securelevel = 1;
    linker_file_t other = nullptr;
    EXPECT_EQ(linker_load_file("foo", &other), EPERM);
    EXPECT_EQ(linker_file_unload(lf), EPERM);
    securelevel = saved;
    EXPECT_EQ(lf->refs, 1);
    EXPECT_EQ(linker_file_unload(lf), 0);
}

}  // namespace
}  // namespace rk
