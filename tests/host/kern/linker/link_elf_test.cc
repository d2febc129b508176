// The ELF module loader over objects written by the test's own builder: each relocation type
// against the file, the kernel and nothing; places, symbol indexes and tables outside the
// object; a table of corrupt objects, each refused with nothing written outside its block and
// nothing left behind; symbol lookups through the hash and the section-header table; and
// preloaded modules with a dependency.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kld_builder.h"
#include "kld_fixture.h"
#include "kern/linker/link_elf.h"
#include "kern/linker/linker_preload.h"
#include "kern/systm.h"

namespace rk {
namespace {

using host::KldBuilder;
using host::KldSym;
using Obj = std::vector<uint8_t>;
using host::Preload;

constexpr uint32_t kLocal = 0, kKern = 1, kMissing = 2;  // indexes into syms()

class LinkElfTest : public host::KldTest {
protected:
    static std::vector<KldSym> syms() {
        return {{"local_obj", KldBuilder::data_word(10), 4, 1},
                {"kern_word", 0, 0, SHN_UNDEF},
                {"missing", 0, 0, SHN_UNDEF},
                {"local_fn", KldBuilder::data_word(20), 8, 1, STT_FUNC}};
    }
    int load(const Obj& obj, linker_file_t* lf, const char* name = "test.ko") {
        *lf = nullptr;
        return link_elf_load_image(name, obj.data(), obj.size(), &link_elf_file_ops, nullptr, lf);
    }
    uint32_t word(linker_file_t lf, uint32_t off) {
        uint32_t v;
        memcpy(&v, lf->address + off, 4);
        return v;
    }
    uint32_t base(linker_file_t lf) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lf->address)); }
    uint32_t kern() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kernel_word())); }
};

// ------------------------------------------------------------------ relocation types

TEST_F(LinkElfTest, EachRelocationType) {
    enum Table { REL, RELA, PLT };
    constexpr uint32_t place = KldBuilder::data_word(0);
    struct Case {
        const char* what;
        Table table;
        uint32_t type, sym;  // sym: symbol index (0: none)
        uint32_t word;       // at the place before relocation (REL: the addend)
        int32_t addend;      // RELA
        int error;
        std::function<uint32_t(uint32_t b, uint32_t kern)> want;  // the place afterwards
        const char* message;
    };
    uint32_t local = KldBuilder::symidx(kLocal), kw = KldBuilder::symidx(kKern), miss = KldBuilder::symidx(kMissing);
    constexpr uint32_t L = KldBuilder::data_word(10);
    Case cases[] = {
        {"32 local", REL, R_386_32, local, 8, 0, 0, [](uint32_t b, uint32_t) { return b + L + 8; }, ""},
        {"32 kernel", REL, R_386_32, kw, 4, 0, 0, [](uint32_t, uint32_t k) { return k + 4; }, ""},
        {"32 rela ignores the word", RELA, R_386_32, kw, 0xdead, -4, 0, [](uint32_t, uint32_t k) { return k - 4; }, ""},
        {"pc32 kernel", REL, R_386_PC32, kw, static_cast<uint32_t>(-4), 0, 0,
         [](uint32_t b, uint32_t k) { return k - 4 - (b + place); }, ""},
        {"pc32 local rela", RELA, R_386_PC32, local, 0, 2, 0, [](uint32_t, uint32_t) { return L + 2 - place; }, ""},
        {"glob_dat ignores the addend", REL, R_386_GLOB_DAT, kw, 77, 0, 0, [](uint32_t, uint32_t k) { return k; }, ""},
        {"relative", REL, R_386_RELATIVE, 0, 0x40, 0, 0, [](uint32_t b, uint32_t) { return b + 0x40; }, ""},
        {"relative rela", RELA, R_386_RELATIVE, 0, 1, 0x80, 0, [](uint32_t b, uint32_t) { return b + 0x80; }, ""},
        {"none", REL, R_386_NONE, kw, 0x1234, 0, 0, [](uint32_t, uint32_t) { return 0x1234u; }, ""},
        {"unresolved", REL, R_386_32, miss, 0, 0, ENOENT, nullptr, "link_elf: symbol missing undefined\n"},
        {"32 without a symbol", REL, R_386_32, 0, 0, 0, ENOENT, nullptr, "link_elf: symbol (none) undefined\n"},
        {"copy", REL, R_386_COPY, kw, 0, 0, ENOENT, nullptr, "kldload: unexpected R_COPY relocation\n"},
        {"jump slot", PLT, R_386_JMP_SLOT, kw, 0, 0, ENOENT, nullptr, "kldload: unexpected relocation type 7\n"},
        {"got32", REL, R_386_GOT32, kw, 0, 0, ENOENT, nullptr, "kldload: unexpected relocation type 3\n"},
        {"plt32", RELA, R_386_PLT32, kw, 0, 0, ENOENT, nullptr, "kldload: unexpected relocation type 4\n"},
        {"type 200", REL, 200, kw, 0, 0, ENOENT, nullptr, "kldload: unexpected relocation type 200\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KldBuilder kb;
        kb.syms = syms();
        kb.data[0] = c.word;
        uint32_t info = elf32_r_info(c.sym, c.type);
        if (c.table == REL) kb.rel.push_back({place, info});
        if (c.table == RELA) kb.rela.push_back({place, info, c.addend});
        if (c.table == PLT) kb.jmprel.push_back({place, info});
        host::console_take();
        linker_file_t lf;
        ASSERT_EQ(load(kb.build(), &lf), c.error);
        std::string out = host::console_take();
        if (c.error != 0) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            EXPECT_EQ(linker_find_file_by_name("test.ko"), nullptr);
            continue;
        }
        EXPECT_EQ(word(lf, place), c.want(base(lf), kern()));
        EXPECT_EQ(word(lf, place + 4), 0u) << "the next word is untouched";
        EXPECT_EQ(lf->deps[0], kernel_) << "every module depends on the kernel";
        EXPECT_EQ(linker_file_unload(lf), 0);
    }
}

// A place must hold all four bytes inside the block: the last word is the last one allowed.
TEST_F(LinkElfTest, PlacesOutsideTheBlockAreRefused) {
    const uint32_t size = 0x2000;  // the builder's block
    struct {
        uint32_t offset;
        bool ok;
    } offsets[] = {{0, true}, {size - 4, true}, {size - 3, false}, {size - 1, false}, {size, false},
                   {size + 0x1000, false}, {0x7fffffff, false}, {0xfffffffc, false}, {0xffffffff, false}};
    for (auto& o : offsets)
        for (uint32_t type : {R_386_32, R_386_PC32, R_386_RELATIVE})
            for (bool rela : {false, true}) {
                SCOPED_TRACE(testing::Message() << std::hex << o.offset << " type " << type << " rela " << rela);
                KldBuilder kb;
                kb.syms = syms();
                uint32_t info = elf32_r_info(type == R_386_RELATIVE ? 0 : KldBuilder::symidx(kKern), type);
                if (rela) kb.rela.push_back({o.offset, info, 0});
                else kb.rel.push_back({o.offset, info});
                host::console_take();
                linker_file_t lf;
                int error = load(kb.build(), &lf);
                if (o.ok) {
                    ASSERT_EQ(error, 0);
                    EXPECT_EQ(lf->size, size);
                    EXPECT_EQ(linker_file_unload(lf), 0);
                    continue;
                }
                EXPECT_EQ(error, ENOEXEC);
                EXPECT_NE(host::console_take().find("kldload: relocation at"), std::string::npos);
            }
}

TEST_F(LinkElfTest, BadSymbolIndexesAndNames) {
    struct Case {
        const char* what;
        std::function<void(KldBuilder&)> before;
        std::function<void(KldBuilder&, Obj&)> after;
    } cases[] = {
        {"index = symbol count", [](KldBuilder& kb) { kb.rel.push_back({0, elf32_r_info(5, R_386_32)}); }, nullptr},
        {"index huge", [](KldBuilder& kb) { kb.rela.push_back({0, elf32_r_info(0xffffff, R_386_32), 0}); }, nullptr},
        {"name offset past the strings",
         [](KldBuilder& kb) { kb.rel.push_back({0, elf32_r_info(KldBuilder::symidx(kKern), R_386_32)}); },
         [](KldBuilder& kb, Obj& o) {
             KldBuilder::poke<uint32_t>(o, kb.off_symtab + KldBuilder::symidx(kKern) * sizeof(Elf32_Sym), kb.strsz);
         }},
        {"name without its end inside the strings",
         [](KldBuilder& kb) { kb.rel.push_back({0, elf32_r_info(KldBuilder::symidx(kKern), R_386_32)}); },
         [](KldBuilder& kb, Obj& o) {
             KldBuilder::poke<uint32_t>(o, kb.off_symtab + KldBuilder::symidx(kKern) * sizeof(Elf32_Sym), kb.strsz - 1);
             KldBuilder::poke<uint8_t>(o, kb.off_strtab + kb.strsz - 1, 'x');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KldBuilder kb;
        kb.syms = syms();
        c.before(kb);
        Obj o = kb.build();
        if (c.after) c.after(kb, o);
        host::console_take();
        linker_file_t lf;
        EXPECT_EQ(load(o, &lf), ENOEXEC);
        EXPECT_NE(host::console_take().find("link_elf: bad symbol index"), std::string::npos);
    }
}

// ------------------------------------------------------------------ corrupt objects

constexpr uint32_t kPh = sizeof(Elf32_Ehdr);
uint32_t ph(int i, uint32_t field) { return kPh + i * sizeof(Elf32_Phdr) + field; }
constexpr uint32_t P_TYPE = 0, P_OFFSET = 4, P_VADDR = 8, P_FILESZ = 16, P_MEMSZ = 20;

void set_dyn(Obj& o, int32_t tag, uint32_t v) {
    uint32_t at = KldBuilder::dyn_value_off(o, tag);
    ASSERT_NE(at, 0u) << "no dynamic entry " << tag;
    KldBuilder::poke<uint32_t>(o, at, v);
}

// Each object is refused with its error and message (empty: silently), leaves no file, no
// reference on the kernel and no memory behind (the fixture checks), and writes nothing
// outside its block (AddressSanitizer checks).
TEST_F(LinkElfTest, CorruptObjectsAreRefused) {
    using Edit = std::function<void(KldBuilder&, Obj&)>;
    struct Case {
        const char* what;
        Edit edit;
        int error;
        const char* message;
    } cases[] = {
        {"shorter than a header", [](KldBuilder&, Obj& o) { o.resize(40); }, ENOEXEC, ""},
        {"bad magic", [](KldBuilder&, Obj& o) { o[1] = 'e'; }, ENOEXEC, ""},
        {"64-bit class", [](KldBuilder&, Obj& o) { o[EI_CLASS] = 2; }, ENOEXEC, "Unsupported file layout"},
        {"big-endian", [](KldBuilder&, Obj& o) { o[EI_DATA] = 2; }, ENOEXEC, "Unsupported file layout"},
        {"identification version", [](KldBuilder&, Obj& o) { o[EI_VERSION] = 0; }, ENOEXEC, "Unsupported file version"},
        {"file version", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, 20, 2); }, ENOEXEC, "Unsupported file version"},
        {"relocatable type", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint16_t>(o, 16, 1); }, ENOEXEC, "Unsupported file type"},
        {"core type", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint16_t>(o, 16, ET_CORE); }, ENOEXEC, "Unsupported file type"},
        {"other machine", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint16_t>(o, 18, 62); }, ENOEXEC, "Unsupported machine"},
        {"program-header size", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint16_t>(o, 42, 56); }, ENOEXEC, "Unreadable program headers"},
        {"program headers past 4096", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, 28, 4090); }, ENOEXEC, "Unreadable program headers"},
        {"too many program headers", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint16_t>(o, 44, 200); }, ENOEXEC, "Unreadable program headers"},
        {"program-header offset wraps", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, 28, 0xffffffe0); }, ENOEXEC, "Unreadable program headers"},
        {"program headers past the object", [](KldBuilder&, Obj& o) { o.resize(100); }, ENOEXEC, "Unreadable program headers"},
        {"three loadable segments", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, ph(2, P_TYPE), PT_LOAD); }, ENOEXEC, "Too many sections"},
        {"no dynamic section", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, ph(2, P_TYPE), PT_NOTE); }, ENOEXEC, "Object is not dynamically-linked"},
        {"no loadable segment", [](KldBuilder&, Obj& o) {
             KldBuilder::poke<uint32_t>(o, ph(0, P_TYPE), PT_NOTE);
             KldBuilder::poke<uint32_t>(o, ph(1, P_TYPE), PT_NOTE);
         }, ENOEXEC, "no loadable segments"},
        {"file size above memory size", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, ph(1, P_FILESZ), 0x2000); }, ENOEXEC, "Segments lie outside"},
        {"segment bytes past the object", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, ph(1, P_OFFSET), static_cast<uint32_t>(o.size()) - 4); }, ENOEXEC, "Segments lie outside"},
        {"segment offset wraps", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, ph(1, P_OFFSET), 0xfffff000); }, ENOEXEC, "Segments lie outside"},
        {"huge memory size", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, ph(1, P_MEMSZ), 0x4000000); }, ENOEXEC, "Segments lie outside"},
        {"memory end wraps", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, ph(1, P_VADDR), 0xfffff000); }, ENOEXEC, "Segments lie outside"},
        {"not linked at 0", [](KldBuilder&, Obj& o) {
             KldBuilder::poke<uint32_t>(o, ph(0, P_VADDR), 0x10000);
         }, ENOEXEC, "not linked at address 0"},
        {"overlapping segments", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, ph(1, P_VADDR), 0x800); }, ENOEXEC, "Segments overlap"},
        {"dynamic section past the block", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, ph(2, P_VADDR), 0x2000); }, ENOEXEC, "Dynamic section lies outside"},
        {"dynamic section misaligned", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, ph(2, P_VADDR), 0x1002); }, ENOEXEC, "Dynamic section lies outside"},
        {"dynamic section without its end", [](KldBuilder&, Obj& o) {
             o.resize(0x2000);
             KldBuilder::poke<int32_t>(o, 0x1ff8, 0x6ffffef5);
             KldBuilder::poke<uint32_t>(o, ph(1, P_FILESZ), 0x1000);
             KldBuilder::poke<uint32_t>(o, ph(1, P_MEMSZ), 0x1000);
             KldBuilder::poke<uint32_t>(o, ph(2, P_VADDR), 0x1ff8);
         }, ENOEXEC, "Dynamic section has no end"},
        {"symbol entry size", [](KldBuilder&, Obj& o) { set_dyn(o, DT_SYMENT, 20); }, ENOEXEC, ""},
        {"rel entry size", [](KldBuilder&, Obj& o) { set_dyn(o, DT_RELENT, 12); }, ENOEXEC, ""},
        {"rela entry size", [](KldBuilder&, Obj& o) { set_dyn(o, DT_RELAENT, 8); }, ENOEXEC, ""},
        {"plt relocation kind", [](KldBuilder&, Obj& o) { set_dyn(o, DT_PLTREL, 5); }, ENOEXEC, ""},
        {"hash past the block", [](KldBuilder&, Obj& o) { set_dyn(o, DT_HASH, 0x1ffc); }, ENOEXEC, "Hash table lies outside"},
        {"hash misaligned", [](KldBuilder&, Obj& o) { set_dyn(o, DT_HASH, 0x102); }, ENOEXEC, "Hash table lies outside"},
        {"no buckets", [](KldBuilder& kb, Obj& o) { KldBuilder::poke<uint32_t>(o, kb.off_hash, 0); }, ENOEXEC, "Hash table lies outside"},
        {"chain count huge", [](KldBuilder& kb, Obj& o) { KldBuilder::poke<uint32_t>(o, kb.off_hash + 4, 0x40000000); }, ENOEXEC, "Hash table lies outside"},
        {"bucket count wraps", [](KldBuilder& kb, Obj& o) { KldBuilder::poke<uint32_t>(o, kb.off_hash, 0xfffffffe); }, ENOEXEC, "Hash table lies outside"},
        {"strings past the block", [](KldBuilder&, Obj& o) { set_dyn(o, DT_STRSZ, 0x100000); }, ENOEXEC, "Symbol table lies outside"},
        {"string offset wraps", [](KldBuilder&, Obj& o) { set_dyn(o, DT_STRTAB, 0xffffff00); }, ENOEXEC, "Symbol table lies outside"},
        {"symbols past the block", [](KldBuilder&, Obj& o) { set_dyn(o, DT_SYMTAB, 0x1ff0); }, ENOEXEC, "Symbol table lies outside"},
        {"symbols misaligned", [](KldBuilder&, Obj& o) { set_dyn(o, DT_SYMTAB, 0x102); }, ENOEXEC, "Symbol table lies outside"},
        {"relocations past the block", [](KldBuilder&, Obj& o) { set_dyn(o, DT_REL, 0x1ffc); }, ENOEXEC, "Relocation table lies outside"},
        {"relocation size not whole entries", [](KldBuilder&, Obj& o) { set_dyn(o, DT_RELSZ, 12); }, ENOEXEC, "Relocation table lies outside"},
        {"relocation offset wraps", [](KldBuilder&, Obj& o) { set_dyn(o, DT_REL, 0xfffffff8); }, ENOEXEC, "Relocation table lies outside"},
        {"rela size huge", [](KldBuilder&, Obj& o) { set_dyn(o, DT_RELASZ, 0x7ffffff8); }, ENOEXEC, "Relocation table lies outside"},
        {"plt relocations past the block", [](KldBuilder&, Obj& o) { set_dyn(o, DT_JMPREL, 0x2000); }, ENOEXEC, "Relocation table lies outside"},
        {"plt relocations as rela, not whole entries", [](KldBuilder&, Obj& o) { set_dyn(o, DT_PLTREL, DT_RELA); }, ENOEXEC, "Relocation table lies outside"},
        {"global offset table past the block", [](KldBuilder&, Obj& o) {
             set_dyn(o, DT_RELENT, sizeof(Elf32_Rel));
             KldBuilder::poke<int32_t>(o, KldBuilder::dyn_value_off(o, DT_RELENT) - 4, DT_PLTGOT);
             set_dyn(o, DT_PLTGOT, 0x1ffe);
         }, ENOEXEC, "Global offset table lies outside"},
        {"dependency name past the strings", [](KldBuilder& kb, Obj& o) { set_dyn(o, DT_NEEDED, kb.strsz + 8); }, ENOEXEC, "bad dependency name"},
        {"dependency not found", [](KldBuilder&, Obj&) {}, ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KldBuilder kb;
        kb.syms = syms();
        kb.needed = {"absent_dependency"};
        kb.rel.push_back({KldBuilder::data_word(0), elf32_r_info(KldBuilder::symidx(kKern), R_386_32)});
        kb.rela.push_back({KldBuilder::data_word(1), elf32_r_info(0, R_386_RELATIVE), 4});
        kb.jmprel.push_back({KldBuilder::data_word(2), elf32_r_info(KldBuilder::symidx(kKern), R_386_GLOB_DAT)});
        Obj o = kb.build();
        c.edit(kb, o);
        host::console_take();
        linker_file_t lf;
        EXPECT_EQ(load(o, &lf), c.error);
        EXPECT_EQ(lf, nullptr);
        std::string out = host::console_take();
        if (*c.message != '\0') EXPECT_NE(out.find(c.message), std::string::npos) << out;
        else EXPECT_EQ(out.find("kldload: "), std::string::npos) << out;
        EXPECT_EQ(linker_find_file_by_name("test.ko"), nullptr);
        EXPECT_EQ(kernel_->refs, 1);
    }
}

// Without the broken dependency the same object loads: the table above fails for its edits.
TEST_F(LinkElfTest, TheUneditedObjectLoads) {
    KldBuilder kb;
    kb.syms = syms();
    kb.rel.push_back({KldBuilder::data_word(0), elf32_r_info(KldBuilder::symidx(kKern), R_386_32)});
    kb.rela.push_back({KldBuilder::data_word(1), elf32_r_info(0, R_386_RELATIVE), 4});
    kb.jmprel.push_back({KldBuilder::data_word(2), elf32_r_info(KldBuilder::symidx(kKern), R_386_GLOB_DAT)});
    linker_file_t lf;
    ASSERT_EQ(load(kb.build(), &lf), 0);
    EXPECT_EQ(word(lf, KldBuilder::data_word(0)), kern());
    EXPECT_EQ(word(lf, KldBuilder::data_word(1)), base(lf) + 4);
    EXPECT_EQ(word(lf, KldBuilder::data_word(2)), kern());
    EXPECT_EQ(linker_file_unload(lf), 0);
}

// ------------------------------------------------------------------ symbol lookups

caddr_t value_of(linker_file_t lf, const char* name) {
    c_linker_sym_t sym;
    linker_symval val;
    if (lf->ops->lookup_symbol(lf, name, &sym) != 0) return reinterpret_cast<caddr_t>(-1);
    EXPECT_EQ(lf->ops->symbol_values(lf, sym, &val), 0);
    EXPECT_STREQ(val.name, name);
    return val.value;
}
const caddr_t kAbsent = reinterpret_cast<caddr_t>(-1);

TEST_F(LinkElfTest, LookupsThroughTheHashAndTheSectionTable) {
    KldBuilder kb;
    kb.syms = syms();
    kb.syms.push_back({"plt_fn", 0x30, 0, SHN_UNDEF, STT_FUNC});  // undefined function with a value
    for (int i = 0; i < 20; i++) kb.syms.push_back({"filler" + std::to_string(i), KldBuilder::data_word(40), 4, 1});
    kb.section_syms = {{"hidden_obj", KldBuilder::data_word(30), 4, 1}, {"hidden_undef", 0, 0, SHN_UNDEF}};
    linker_file_t lf;
    ASSERT_EQ(load(kb.build(), &lf), 0);
    caddr_t b = lf->address;
    EXPECT_EQ(value_of(lf, "local_obj"), b + KldBuilder::data_word(10));
    EXPECT_EQ(value_of(lf, "local_fn"), b + KldBuilder::data_word(20));
    EXPECT_EQ(value_of(lf, "filler19"), b + KldBuilder::data_word(40));
    EXPECT_EQ(value_of(lf, "plt_fn"), b + 0x30);
    EXPECT_EQ(value_of(lf, "kern_word"), kAbsent) << "undefined here";
    EXPECT_EQ(value_of(lf, "nothing"), kAbsent);
    EXPECT_EQ(value_of(lf, "hidden_obj"), b + KldBuilder::data_word(30)) << "found in the section table only";
    EXPECT_EQ(value_of(lf, "hidden_undef"), kAbsent);
    EXPECT_EQ(linker_file_lookup_symbol(kernel_, "local_obj", 1), b + KldBuilder::data_word(10))
        << "other files see it";

    c_linker_sym_t sym;
    long diff;
    ASSERT_EQ(linker_ddb_search_symbol(b + KldBuilder::data_word(30) + 2, &sym, &diff), 0);
    linker_symval val;
    ASSERT_EQ(linker_ddb_symbol_values(sym, &val), 0);
    EXPECT_STREQ(val.name, "hidden_obj");
    EXPECT_EQ(diff, 2);
    EXPECT_EQ(linker_file_unload(lf), 0);
}

// An absolute symbol (a page-table or CPU feature bit) is a number, not a place: the nearest
// symbol to a small value is none, and one to an address is the place below it.
TEST_F(LinkElfTest, NearestSymbolSkipsAbsoluteOnes) {
    const char strings[] = "\0place\0BIT\0";
    Elf32_Sym table[3] = {};
    table[1] = {1, 0x1000, 4, 1 << 4 | 1, 0, 1};
    table[2] = {7, 0x8, 0, 1 << 4, 0, SHN_ABS};
    std::vector<uint32_t> words(1 + sizeof table / 4 + 1 + (sizeof strings + 3) / 4);
    auto* b = reinterpret_cast<uint8_t*>(words.data());
    uint32_t symsz = sizeof table, strsz = sizeof strings;
    memcpy(b, &symsz, 4);
    memcpy(b + 4, table, sizeof table);
    memcpy(b + 4 + sizeof table, &strsz, 4);
    memcpy(b + 8 + sizeof table, strings, sizeof strings);
    auto* ef = static_cast<elf_file*>(malloc(sizeof(elf_file), M_LINKER, M_WAITOK | M_ZERO));
    auto start = reinterpret_cast<uintptr_t>(words.data());
    ASSERT_TRUE(link_elf_kernel_symbols(ef, start, start + words.size() * 4));
    linker_file_t lf = linker_make_file("symbols", ef, &link_elf_file_ops);
    ASSERT_NE(lf, nullptr);
    struct Case {
        uintptr_t value;
        const char* nearest;  // null: none
        long diff;
    } cases[] = {{0x8, nullptr, 0}, {0x9, nullptr, 0}, {0x1000, "place", 0}, {0x1004, "place", 4}};
    for (const Case& c : cases) {
        c_linker_sym_t sym = nullptr;
        long diff = -1;
        (void)lf->ops->search_symbol(lf, reinterpret_cast<caddr_t>(c.value), &sym, &diff);
        linker_symval val{};
        if (sym != nullptr) ASSERT_EQ(lf->ops->symbol_values(lf, sym, &val), 0);
        EXPECT_STREQ(sym != nullptr ? val.name : nullptr, c.nearest) << std::hex << c.value;
        if (c.nearest != nullptr) EXPECT_EQ(diff, c.diff) << std::hex << c.value;
    }
    EXPECT_EQ(value_of(lf, "BIT"), reinterpret_cast<caddr_t>(0x8)) << "still found by name";
    EXPECT_EQ(linker_file_unload(lf), 0);
}

// The kernel's symbol table as the loader passes it: {size, symbols, size, strings}. Sizes that
// do not fit the block are refused whole; a global symbol is found before a local of its name.
TEST_F(LinkElfTest, TheKernelSymbolBlock) {
    const char strings[] = "\0dup\0only_local\0";
    auto sym = [](uint32_t name, uint32_t value, uint8_t bind) {
        Elf32_Sym s{};
        s.st_name = name;
        s.st_value = value;
        s.st_info = static_cast<uint8_t>(bind << 4 | 1);
        s.st_shndx = 1;
        return s;
    };
    const Elf32_Sym table[] = {sym(0, 0, 0), sym(1, 0x1000, 0), sym(1, 0x2000, 1), sym(5, 0x3000, 0)};
    auto block = [&](uint32_t symsz, uint32_t strsz, size_t cut) {
        std::vector<uint32_t> words(1 + sizeof table / 4 + 1 + (sizeof strings + 3) / 4);
        auto* b = reinterpret_cast<uint8_t*>(words.data());
        memcpy(b, &symsz, 4);
        memcpy(b + 4, table, sizeof table);
        memcpy(b + 4 + sizeof table, &strsz, 4);
        memcpy(b + 8 + sizeof table, strings, sizeof strings);
        words.resize(words.size() - cut);
        return words;
    };
    struct Case {
        const char* what;
        uint32_t symsz, strsz;
        size_t cut;  // words cut from the end
        bool ok;
    } cases[] = {
        {"whole", sizeof table, sizeof strings, 0, true},
        {"symbols past the block", sizeof table + 16, sizeof strings, 0, false},
        {"a symbol size that wraps", 0xfffffff0u, sizeof strings, 0, false},
        {"a partial symbol", sizeof table - 4, sizeof strings, 0, false},
        {"strings past the block", sizeof table, sizeof strings + 8, 0, false},
        {"a string size that wraps", sizeof table, 0xfffffffcu, 0, false},
        {"the string size cut off", sizeof table, sizeof strings, 1 + (sizeof strings + 3) / 4, false},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> w = block(c.symsz, c.strsz, c.cut);
        auto* ef = static_cast<elf_file*>(malloc(sizeof(elf_file), M_LINKER, M_WAITOK | M_ZERO));
        auto start = reinterpret_cast<uintptr_t>(w.data());
        EXPECT_EQ(link_elf_kernel_symbols(ef, start, start + w.size() * 4), c.ok) << c.what;
        EXPECT_EQ(ef->ddbsymtab != nullptr, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(ef->ddbsymcnt, 4u);
            EXPECT_EQ(link_elf_kernel_symbols(ef, start + 2, start + w.size() * 4), false) << "unaligned";
            EXPECT_EQ(link_elf_kernel_symbols(ef, start, start), false) << "empty";
            linker_file_t lf = linker_make_file("symbols", ef, &link_elf_file_ops);
            ASSERT_NE(lf, nullptr);
            EXPECT_EQ(value_of(lf, "dup"), reinterpret_cast<caddr_t>(0x2000)) << "the global one";
            EXPECT_EQ(value_of(lf, "only_local"), reinterpret_cast<caddr_t>(0x3000)) << "a local when no global";
            EXPECT_EQ(value_of(lf, "none"), kAbsent);
            EXPECT_EQ(linker_file_unload(lf), 0);
        } else {
            free(ef, M_LINKER);
        }
    }
}

// A second module resolves its undefined symbols against the first, loaded earlier.
TEST_F(LinkElfTest, ModulesLinkAgainstEachOther) {
    KldBuilder first;
    first.syms = syms();
    linker_file_t a;
    ASSERT_EQ(load(first.build(), &a, "first.ko"), 0);
    KldBuilder second;
    second.syms = {{"local_obj", 0, 0, SHN_UNDEF}};
    second.rel.push_back({KldBuilder::data_word(0), elf32_r_info(1, R_386_32)});
    linker_file_t b;
    ASSERT_EQ(load(second.build(), &b, "second.ko"), 0);
    EXPECT_EQ(word(b, KldBuilder::data_word(0)), base(a) + KldBuilder::data_word(10));
    EXPECT_EQ(linker_file_unload(b), 0);
    EXPECT_EQ(linker_file_unload(a), 0);
}

// Hash tables are object data too: a bucket or chain entry out of range, or a chain that
// loops, ends the lookup with the message instead of reading outside or spinning.
TEST_F(LinkElfTest, CorruptHashChainsEndTheLookup) {
    struct Case {
        const char* what;
        std::function<void(KldBuilder&, Obj&)> edit;
    } cases[] = {
        {"bucket past the chains", [](KldBuilder& kb, Obj& o) {
             for (uint32_t i = 0; i < kb.nbuckets; i++) KldBuilder::poke<uint32_t>(o, kb.off_hash + 8 + 4 * i, 1000);
         }},
        {"chain loops", [](KldBuilder& kb, Obj& o) {
             uint32_t chains = kb.off_hash + 8 + 4 * kb.nbuckets;
             for (uint32_t i = 1; i < 5; i++) KldBuilder::poke<uint32_t>(o, chains + 4 * i, i);
             for (uint32_t i = 0; i < kb.nbuckets; i++) KldBuilder::poke<uint32_t>(o, kb.off_hash + 8 + 4 * i, 1);
         }},
        {"name offset 0", [](KldBuilder& kb, Obj& o) {
             for (uint32_t i = 1; i < 5; i++) KldBuilder::poke<uint32_t>(o, kb.off_symtab + 16 * i, 0);
         }},
        {"name past the strings", [](KldBuilder& kb, Obj& o) {
             for (uint32_t i = 1; i < 5; i++) KldBuilder::poke<uint32_t>(o, kb.off_symtab + 16 * i, 0x7fffffff);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KldBuilder kb;
        kb.syms = syms();
        Obj o = kb.build();
        c.edit(kb, o);
        linker_file_t lf;
        ASSERT_EQ(load(o, &lf), 0);
        host::console_take();
        EXPECT_EQ(value_of(lf, "local_fn"), kAbsent);
        EXPECT_NE(host::console_take().find("link_elf_lookup_symbol: corrupt symbol table"), std::string::npos);
        EXPECT_EQ(linker_file_unload(lf), 0);
    }
}

// Section headers are only the debugger's table: one that does not lie inside the object is
// passed over and the module loads with its dynamic symbols.
TEST_F(LinkElfTest, BadSectionHeadersAreIgnored) {
    constexpr uint32_t E_SHOFF = 32, E_SHENTSIZE = 46, E_SHNUM = 48;
    struct Case {
        const char* what;
        std::function<void(KldBuilder&, Obj&)> edit;
    } cases[] = {
        {"table past the object", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint32_t>(o, E_SHOFF, static_cast<uint32_t>(o.size())); }},
        {"entry size", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint16_t>(o, E_SHENTSIZE, 64); }},
        {"count past the object", [](KldBuilder&, Obj& o) { KldBuilder::poke<uint16_t>(o, E_SHNUM, 0xffff); }},
        {"string section index", [](KldBuilder& kb, Obj& o) { KldBuilder::poke<uint32_t>(o, kb.off_sh + 40 + 24, 7); }},
        {"symbols past the object", [](KldBuilder& kb, Obj& o) { KldBuilder::poke<uint32_t>(o, kb.off_sh + 40 + 16, 0xfffffff0); }},
        {"strings past the object", [](KldBuilder& kb, Obj& o) { KldBuilder::poke<uint32_t>(o, kb.off_sh + 80 + 20, 0x100000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KldBuilder kb;
        kb.syms = syms();
        kb.section_syms = {{"hidden_obj", KldBuilder::data_word(30), 4, 1}};
        Obj o = kb.build();
        c.edit(kb, o);
        linker_file_t lf;
        ASSERT_EQ(load(o, &lf), 0);
        EXPECT_EQ(value_of(lf, "hidden_obj"), kAbsent);
        EXPECT_EQ(value_of(lf, "local_obj"), lf->address + KldBuilder::data_word(10));
        EXPECT_EQ(linker_file_unload(lf), 0);
    }
}

// ------------------------------------------------------------------ preloaded modules

class LinkElfPreloadTest : public LinkElfTest {
protected:
    void SetUp() override {
        linker_ready();
        static bool added = [] { return linker_add_class("elf32", nullptr, &link_elf_class_ops) == 0; }();
        ASSERT_TRUE(added);
        LinkElfTest::SetUp();
        saved_ = preload_metadata;
    }
    void TearDown() override {
        preload_metadata = saved_;
        LinkElfTest::TearDown();
    }
    caddr_t saved_ = nullptr;
};

TEST_F(LinkElfPreloadTest, APreloadedModuleAndItsDependency) {
    KldBuilder lib;
    lib.syms = {{"lib_word", KldBuilder::data_word(5), 4, 1}};
    KldBuilder top;
    top.syms = {{"lib_word", 0, 0, SHN_UNDEF}};
    top.needed = {"lib"};
    top.rel.push_back({KldBuilder::data_word(0), elf32_r_info(1, R_386_32)});
    Obj lib_obj = lib.build(), top_obj = top.build();
    Obj image(64, 0);
    Preload pl;
    pl.add("/boot/kernel", "elf kernel", nullptr);
    pl.add("lib.ko", "elf module", &lib_obj);
    pl.add("top.ko", "elf module", &top_obj);
    pl.add("disk.img", "md_image", &image);
    preload_metadata = pl.finish();

    linker_file_t lf;
    ASSERT_EQ(linker_load_file("top", &lf), 0);
    linker_file_t libf = linker_find_file_by_name("lib.ko");
    ASSERT_NE(libf, nullptr);
    EXPECT_EQ(lf->ndeps, 2);
    EXPECT_EQ(lf->deps[0], kernel_);
    EXPECT_EQ(lf->deps[1], libf);
    EXPECT_EQ(word(lf, KldBuilder::data_word(0)), base(libf) + KldBuilder::data_word(5));
    EXPECT_NE(lf->address, reinterpret_cast<caddr_t>(top_obj.data())) << "laid out in a block of its own";

    linker_file_t img = nullptr;
    EXPECT_EQ(linker_load_file("disk.img", &img), ENOEXEC) << "a record of another type";

    EXPECT_EQ(linker_file_unload(lf), 0);
    EXPECT_EQ(linker_find_file_by_name("lib.ko"), nullptr) << "the dependency went with its user";
    EXPECT_EQ(preload_search_by_name("top.ko"), nullptr) << "an unloaded module leaves the metadata";
    EXPECT_EQ(preload_search_by_name("lib.ko"), nullptr);
    EXPECT_NE(preload_search_by_name("disk.img"), nullptr);
}

// ------------------------------------------------------------------ a module our toolchain built

extern "C" int kern_fn_host(int x) { return x; }

Obj read_file(const char* path) {
    Obj o;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return o;
    int c;
    while ((c = fgetc(f)) != EOF) o.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return o;
}

// The sample module, preloaded: its text and data relocations against the kernel and itself,
// and its declared module registered with its file and loaded by its start-up record.
TEST_F(LinkElfPreloadTest, AModuleBuiltByOurToolchain) {
    Obj obj = read_file(KLD_SAMPLE);
    ASSERT_FALSE(obj.empty()) << KLD_SAMPLE;
    host::fake_of(kernel_)->syms.push_back({"kern_fn", reinterpret_cast<caddr_t>(kern_fn_host), 0});
    host::fake_of(kernel_)->syms.push_back(
        {"_ZN2rk20module_register_initEPv", reinterpret_cast<caddr_t>(module_register_init), 0});
    host::fake_of(kernel_)->syms[0].name = "kern_word";
    Preload pl;
    pl.add("kld_sample.ko", "elf module", &obj);
    preload_metadata = pl.finish();

    linker_file_t lf;
    ASSERT_EQ(linker_load_file("kld_sample", &lf), 0);
    caddr_t b = lf->address;
    caddr_t data = linker_file_lookup_symbol(lf, "sample_data", 0);
    ASSERT_NE(data, nullptr);
    uint32_t v;
    memcpy(&v, data, 4);
    EXPECT_EQ(v, 5u);
    auto ptr_at = [&](const char* name) {
        caddr_t p = linker_file_lookup_symbol(lf, name, 0);
        uint32_t w = 0;
        if (p != nullptr) memcpy(&w, p, 4);
        return w;
    };
    EXPECT_EQ(ptr_at("sample_ptr"), kern()) << "data pointing into the kernel";
    EXPECT_EQ(ptr_at("self_ptr"), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data))) << "and into itself";
    // The call in sample_call reaches the kernel's function.
    auto* fn = reinterpret_cast<uint8_t*>(linker_file_lookup_symbol(lf, "sample_call", 0));
    ASSERT_NE(fn, nullptr);
    ASSERT_LT(fn, reinterpret_cast<uint8_t*>(b + lf->size));
    bool found = false;
    for (int i = 0; i + 5 <= 32 && !found; i++) {
        if (fn[i] != 0xe8) continue;
        int32_t rel;
        memcpy(&rel, fn + i + 1, 4);
        found = reinterpret_cast<uintptr_t>(fn + i + 5) + rel == reinterpret_cast<uintptr_t>(kern_fn_host);
    }
    EXPECT_TRUE(found) << "no call to the kernel's function in sample_call";

    module_t mod = module_lookupbyname("kld_sample");
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(mod->file, lf);
    EXPECT_EQ(mod->handler, modevent_nop);
    EXPECT_EQ(linker_file_unload(lf), 0);
    EXPECT_EQ(module_lookupbyname("kld_sample"), nullptr);
}

}  // namespace
}  // namespace rk
