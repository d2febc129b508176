// Kernel objects: a class names its methods by descriptors; each instance points at the class's
// compiled operations table, a cache of (descriptor, function) pairs filled on first use.
// No locks: used from one thread at a time (configuration time).
#pragma once

#include "kern/errno.h"
#include "kern/types.h"

namespace rk {

struct malloc_type;
struct kobj_class;

// The untyped form of a method; a call goes through kobj_method's typed cast.
using kobjop_t = void (*)();

struct kobjop_desc {
    uint32_t id;       // 0 until registered; never taken back
    kobjop_t deflt;    // may be null
};

struct kobj_method {
    kobjop_desc* desc;  // null ends a method list
    kobjop_t func;
};

constexpr int KOBJ_CACHE_SIZE = 256;

struct kobj_ops {
    kobj_method cache[KOBJ_CACHE_SIZE];
    kobj_class* cls;
};
static_assert(sizeof(void*) != 4 || sizeof(kobj_ops) == 2052, "table size of the 32-bit target");

struct kobj_class {
    const char* name;
    kobj_method* methods;
    size_t size;        // instance size in bytes
    int32_t refs;
    kobj_ops* ops;      // null until compiled
};

// An instance begins with its table pointer; the rest, up to the class's size, is the class's.
struct kobj {
    kobj_ops* ops;
};

extern uint32_t kobj_next_id;

// Returns ENXIO: the method that neither the class nor the descriptor provides. In a cache
// it stands for "answer ENXIO", which kobj_call gives in the method's own type.
int kobj_error_method();

void kobj_register_method(kobjop_desc* desc);
void kobj_unregister_method(kobjop_desc* desc);
void kobj_class_compile(kobj_class* cls);
void kobj_class_compile_static(kobj_class* cls, kobj_ops* ops);
void kobj_class_compile_common(kobj_class* cls, kobj_ops* ops);
void kobj_class_free(kobj_class* cls);
void kobj_lookup_method(kobj_method* methods, kobj_method* ce, kobjop_desc* desc);
kobj* kobj_create(kobj_class* cls, malloc_type* type, int mflags);
void kobj_init(kobj* obj, kobj_class* cls);
void kobj_delete(kobj* obj, malloc_type* type);

// The cache entry a descriptor uses, filled from the class's list on a miss.
inline kobj_method* kobj_cache_entry(kobj* obj, kobjop_desc* desc) {
    kobj_method* ce = &obj->ops->cache[desc->id & (KOBJ_CACHE_SIZE - 1)];
    if (ce->desc != desc) kobj_lookup_method(obj->ops->cls->methods, ce, desc);
    return ce;
}

// Calls a method of type F (its first argument the object) through the cache.
template <typename F, typename... A>
auto kobj_call(kobj* obj, kobjop_desc* desc, A... args) {
    kobjop_t fn = kobj_cache_entry(obj, desc)->func;
    using R = decltype(reinterpret_cast<F>(fn)(args...));
    if (fn == reinterpret_cast<kobjop_t>(kobj_error_method)) {
        if constexpr (!__is_same(R, void)) return static_cast<R>(ENXIO);
        else return;
    }
    return reinterpret_cast<F>(fn)(args...);
}

}  // namespace rk
