// Kernel objects: method ids, the compiled cache (a miss fills the entry, later calls hit it,
// descriptors sharing an entry refill it), defaults, and the class's compile-free cycle.
#include <gtest/gtest.h>

#include "host.h"
#include "kern/conf/subr_kobj.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

using one_t = int (*)(kobj*, int);

int f_double(kobj*, int x) { return 2 * x; }
int f_square(kobj*, int x) { return x * x; }
int f_default(kobj*, int x) { return -x; }

template <typename F>
kobjop_t op(F f) { return reinterpret_cast<kobjop_t>(f); }

struct Instance {
    kobj base;
    int payload;
};

class Kobj : public ::testing::Test {
protected:
    void SetUp() override {
        void* pin = malloc(1, M_KOBJ, M_WAITOK);  // sets the type's limit
        free(pin, M_KOBJ);
        memuse_ = M_KOBJ->ks_memuse;
        devbuf_ = M_DEVBUF->ks_memuse;
    }
    void TearDown() override {
        EXPECT_EQ(M_KOBJ->ks_memuse, memuse_) << "leak";
        EXPECT_EQ(M_DEVBUF->ks_memuse, devbuf_) << "leak";
    }
    int32_t memuse_ = 0, devbuf_ = 0;
};

TEST_F(Kobj, SharedDescriptorGetsOneIdAndTheNextGetsTheFollowing) {
    kobjop_desc shared = {0, nullptr}, later = {0, nullptr};
    kobj_method ma[] = {{&shared, op(f_double)}, {nullptr, nullptr}};
    kobj_method mb[] = {{&shared, op(f_square)}, {nullptr, nullptr}};
    kobj_method mc[] = {{&later, op(f_square)}, {nullptr, nullptr}};
    kobj_class a = {"a", ma, sizeof(Instance), 0, nullptr};
    kobj_class b = {"b", mb, sizeof(Instance), 0, nullptr};
    kobj_class c = {"c", mc, sizeof(Instance), 0, nullptr};
    uint32_t first = kobj_next_id;
    kobj_class_compile(&a);
    kobj_class_compile(&b);
    kobj_class_compile(&c);
    EXPECT_EQ(shared.id, first);
    EXPECT_EQ(later.id, first + 1);
    kobj_unregister_method(&shared);
    EXPECT_EQ(shared.id, first) << "ids are never taken back";
    // Compiling a compiled class keeps its table (and loses no memory).
    kobj_ops* ops = a.ops;
    kobj_class_compile(&a);
    EXPECT_EQ(a.ops, ops);
    for (kobj_class* k : {&a, &b, &c}) kobj_class_free(k);
}

TEST_F(Kobj, CacheMissFillsThenHits) {
    kobjop_desc m1 = {0, nullptr}, m2 = {0, op(f_default)}, m3 = {0, nullptr};
    kobj_method methods[] = {{&m1, op(f_double)}, {nullptr, nullptr}};
    kobj_class cls = {"cache", methods, sizeof(Instance), 0, nullptr};
    kobj* obj = kobj_create(&cls, M_DEVBUF, M_NOWAIT);
    ASSERT_NE(obj, nullptr);
    for (const kobj_method& ce : cls.ops->cache) EXPECT_EQ(ce.desc, nullptr) << "cleared at compile";
    EXPECT_EQ(cls.ops->cls, &cls);
    kobj_register_method(&m2);
    kobj_register_method(&m3);
    struct Case {
        kobjop_desc* desc;
        int result;
    } cases[] = {{&m1, 14}, {&m2, -7}, {&m3, ENXIO}};
    for (const Case& c : cases) {
        kobj_method& ce = cls.ops->cache[c.desc->id % KOBJ_CACHE_SIZE];
        EXPECT_EQ(kobj_call<one_t>(obj, c.desc, obj, 7), c.result);
        EXPECT_EQ(ce.desc, c.desc) << "filled on the miss";
        // A hit uses the entry as filled, whatever the list says now.
        kobjop_t filled = ce.func;
        ce.func = op(f_square);
        EXPECT_EQ(kobj_call<one_t>(obj, c.desc, obj, 7), 49);
        ce.func = filled;
    }
    // Two descriptors on one entry take turns refilling it.
    kobjop_desc alias = {m1.id + KOBJ_CACHE_SIZE, op(f_square)};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(kobj_call<one_t>(obj, &m1, obj, 5), 10);
        EXPECT_EQ(kobj_call<one_t>(obj, &alias, obj, 5), 25);
    }
    kobj_delete(obj, M_DEVBUF);
}

TEST_F(Kobj, EmptyClassAndNullList) {
    kobjop_desc d = {0, nullptr};
    kobj_register_method(&d);
    kobj_method none[] = {{nullptr, nullptr}};
    kobj_class empty = {"empty", none, sizeof(kobj), 0, nullptr};
    kobj_class nolist = {"nolist", nullptr, sizeof(kobj), 0, nullptr};
    for (kobj_class* k : {&empty, &nolist}) {
        kobj obj;
        kobj_init(&obj, k);
        EXPECT_EQ(k->ops->cls, k);
        EXPECT_EQ(kobj_call<one_t>(&obj, &d, &obj, 3), ENXIO);
        EXPECT_EQ(kobj_cache_entry(&obj, &d)->func, op(kobj_error_method));
        kobj_delete(&obj, nullptr);
        EXPECT_EQ(k->ops, nullptr);
    }
}

TEST_F(Kobj, ReferencesKeepTheTableUntilTheLastInstance) {
    kobj_method none[] = {{nullptr, nullptr}};
    kobj_class cls = {"refs", none, sizeof(Instance), 0, nullptr};
    kobj* a = kobj_create(&cls, M_DEVBUF, M_NOWAIT);
    kobj_ops* ops = cls.ops;
    kobj b;
    kobj_init(&b, &cls);
    EXPECT_EQ(b.ops, ops) << "a compiled class is reused";
    EXPECT_EQ(cls.refs, 2);
    EXPECT_EQ(reinterpret_cast<Instance*>(a)->payload, 0) << "instances are zeroed";
    kobj_delete(a, M_DEVBUF);
    EXPECT_EQ(cls.ops, ops);
    kobj_delete(&b, nullptr);
    EXPECT_EQ(b.ops, nullptr);
    EXPECT_EQ(cls.ops, nullptr);
    EXPECT_EQ(cls.refs, 0);
    kobj* c = kobj_create(&cls, M_DEVBUF, M_NOWAIT);
    EXPECT_NE(cls.ops, nullptr) << "compiled anew";
    kobj_delete(c, M_DEVBUF);
}

TEST_F(Kobj, StaticCompileOutlivesItsInstances) {
    kobj_method none[] = {{nullptr, nullptr}};
    kobj_class cls = {"static", none, sizeof(Instance), 0, nullptr};
    static kobj_ops storage;
    kobj_class_compile_static(&cls, &storage);
    EXPECT_EQ(cls.ops, &storage);
    kobj* a = kobj_create(&cls, M_DEVBUF, M_NOWAIT);
    kobj_delete(a, M_DEVBUF);
    EXPECT_EQ(cls.ops, &storage);
    EXPECT_EQ(cls.refs, 1);
}

TEST_F(Kobj, CreateFailsCleanlyWithoutMemory) {
    kobj_method none[] = {{nullptr, nullptr}};
    kobj_class cls = {"nomem", none, sizeof(Instance), 0, nullptr};
    void* pin = malloc(1, M_DEVBUF, M_WAITOK);  // memuse above 0: a limit of memuse holds
    int32_t limit = M_DEVBUF->ks_limit;
    M_DEVBUF->ks_limit = M_DEVBUF->ks_memuse;
    kobj* obj = kobj_create(&cls, M_DEVBUF, M_NOWAIT);
    M_DEVBUF->ks_limit = limit;
    free(pin, M_DEVBUF);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(cls.refs, 0);
    EXPECT_EQ(cls.ops, nullptr);
}

}  // namespace
}  // namespace rk
