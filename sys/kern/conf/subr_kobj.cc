// Kernel objects: method ids, class compilation into a cleared cache, lookup on a miss, and
// the instance life cycle that keeps a class compiled while it has references.
#include "kern/conf/subr_kobj.h"

#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

uint32_t kobj_next_id = 1;

int kobj_error_method() { return ENXIO; }

void kobj_register_method(kobjop_desc* desc) {
    if (desc->id == 0) desc->id = kobj_next_id++;
}

void kobj_unregister_method(kobjop_desc*) {}

void kobj_class_compile_common(kobj_class* cls, kobj_ops* ops) {
    if (cls->ops != nullptr) return;
    for (kobj_method* m = cls->methods; m != nullptr && m->desc != nullptr; m++)
        kobj_register_method(m->desc);
    bzero(ops->cache, sizeof ops->cache);
    ops->cls = cls;
    cls->ops = ops;
}

void kobj_class_compile(kobj_class* cls) {
    auto* ops = static_cast<kobj_ops*>(malloc(sizeof(kobj_ops), M_KOBJ, M_NOWAIT));
    if (ops == nullptr) panic("kobj_compile_methods: out of memory");
    kobj_class_compile_common(cls, ops);
    // Already compiled: the class keeps its table and this one would be lost.
    if (cls->ops != ops) free(ops, M_KOBJ);
}

void kobj_class_compile_static(kobj_class* cls, kobj_ops* ops) {
    cls->refs++;
    kobj_class_compile_common(cls, ops);
}

void kobj_class_free(kobj_class* cls) {
    for (kobj_method* m = cls->methods; m != nullptr && m->desc != nullptr; m++)
        kobj_unregister_method(m->desc);
    free(cls->ops, M_KOBJ);
    cls->ops = nullptr;
}

void kobj_lookup_method(kobj_method* methods, kobj_method* ce, kobjop_desc* desc) {
    ce->desc = desc;
    for (kobj_method* m = methods; m != nullptr && m->desc != nullptr; m++) {
        if (m->desc == desc) {
            ce->func = m->func;
            return;
        }
    }
    ce->func = desc->deflt != nullptr ? desc->deflt : reinterpret_cast<kobjop_t>(kobj_error_method);
}

void kobj_init(kobj* obj, kobj_class* cls) {
    if (cls->ops == nullptr) kobj_class_compile(cls);
    obj->ops = cls->ops;
    cls->refs++;
}

kobj* kobj_create(kobj_class* cls, malloc_type* type, int mflags) {
    auto* obj = static_cast<kobj*>(malloc(cls->size, type, mflags | M_ZERO));
    if (obj == nullptr) return nullptr;
    kobj_init(obj, cls);
    return obj;
}

void kobj_delete(kobj* obj, malloc_type* type) {
    kobj_class* cls = obj->ops->cls;
    if (--cls->refs == 0) kobj_class_free(cls);
    obj->ops = nullptr;
    if (type != nullptr) free(obj, type);
}

}  // namespace rk
