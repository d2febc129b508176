// Kernel-linker tests: files whose symbols a test names ("fake" files over a table), a fake
// kernel file every module depends on, and leak counters of the linker's malloc types.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "host.h"
#include "kern/linker/linker.h"
#include "kern/support/malloc.h"

namespace rk::host {

// The symbol table and image of a fake file; value 0 with a size is a common symbol.
struct FakeSyms {
    struct Entry {
        std::string name;
        caddr_t value;
        size_t size;
    };
    std::vector<Entry> syms;
    std::vector<void*> image = std::vector<void*>(64);  // what address/size cover
    int unloads = 0;
};

inline FakeSyms* fake_of(linker_file_t lf) { return static_cast<FakeSyms*>(lf->priv); }

inline int fake_lookup(linker_file_t lf, const char* name, c_linker_sym_t* sym) {
    for (auto& e : fake_of(lf)->syms)
        if (e.name == name) {
            *sym = &e;
            return 0;
        }
    return ENOENT;
}
inline int fake_values(linker_file_t lf, c_linker_sym_t sym, linker_symval* val) {
    auto& v = fake_of(lf)->syms;
    auto* e = static_cast<const FakeSyms::Entry*>(sym);
    if (v.empty() || e < &v.front() || e > &v.back()) return ENOENT;
    *val = {e->name.c_str(), e->value, e->size};
    return 0;
}
inline int fake_search(linker_file_t, caddr_t value, c_linker_sym_t* sym, long* diffp) {
    *sym = nullptr;
    *diffp = reinterpret_cast<long>(value);
    return 0;
}
inline void fake_unload(linker_file_t lf) { fake_of(lf)->unloads++; }
inline const linker_file_ops fake_ops = {fake_lookup, fake_values, fake_search, fake_unload};

class KldTest : public ::testing::Test {
protected:
    // The linker's lists and lock, set up once per test binary, before any class is added.
    static void linker_ready() {
        static bool once = [] {
            linker_init(nullptr);
            return true;
        }();
        (void)once;
    }
    void SetUp() override {
        linker_ready();
        console_take();
        linker0_ = M_LINKER->ks_inuse;
        temp0_ = M_TEMP->ks_inuse;
        kernel_ = fake("kernel", {{"kern_word", kernel_word(), 4}});
        linker_kernel_file = kernel_;
        linker_current_file = kernel_;
    }
    void TearDown() override {
        EXPECT_EQ(kernel_->refs, 1) << "a dependency on the kernel file leaked";
        EXPECT_EQ(linker_files.first(), kernel_);
        EXPECT_EQ(decltype(linker_files)::next(kernel_), nullptr) << "a linker file is left over";
        while (linker_file* lf = decltype(linker_files)::next(kernel_)) {  // keep other tests clean
            lf->refs = 1;
            (void)linker_file_unload(lf);
        }
        EXPECT_EQ(linker_file_unload(kernel_), 0);
        linker_kernel_file = nullptr;
        linker_current_file = nullptr;
        EXPECT_EQ(M_LINKER->ks_inuse, linker0_) << "linker memory leaked";
        EXPECT_EQ(M_TEMP->ks_inuse, temp0_) << "module records leaked";
    }
    caddr_t kernel_word() { return reinterpret_cast<caddr_t>(&kernel_word_); }

    // A linker file with the given symbols, appended to the file list.
    linker_file_t fake(const char* name, std::vector<FakeSyms::Entry> syms) {
        FakeSyms& f = fakes_.emplace_back();
        f.syms = std::move(syms);
        linker_file_t lf = linker_make_file(name, &f, &fake_ops);
        lf->address = reinterpret_cast<caddr_t>(f.image.data());
        lf->size = f.image.size() * sizeof(void*);
        return lf;
    }

    linker_file_t kernel_ = nullptr;
    uint32_t kernel_word_ = 0;
    std::deque<FakeSyms> fakes_;
    uint32_t linker0_ = 0, temp0_ = 0;
};

}  // namespace rk::host
