// The a.out module loader over dynamic a.out objects written by the test's own builder:
// each relocation kind, symbol lookups through the hash (indirect and common symbols), needed
// objects from preload records, and a table of corrupt objects, each refused with nothing
// left allocated and nothing touched outside its block.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kld_builder.h"
#include "kld_fixture.h"
#include "kern/linker/link_aout.h"
#include "kern/linker/link_elf.h"
#include "kern/linker/linker_preload.h"
#include "kern/systm.h"
#include "memtree_fixture.h"

namespace rk {
namespace {

using Obj = std::vector<uint8_t>;
using host::Preload;

// Writes a dynamic a.out object: header and text, then the data segment holding the dynamic
// structure, dispatch table, needed-object list, 64 data words, relocations, hash records,
// symbols and strings; then bss.
struct AoutBuilder {
    struct Sym {
        std::string name;  // "" has string offset 0
        uint8_t type;
        uint8_t other;
        uint32_t value;
        uint32_t size;
    };
    static constexpr uint32_t TEXT = 0x100, DYN = TEXT, SDT = DYN + 16, SODS = 0x150, DATA = 0x200;
    static constexpr uint32_t REL = DATA + 0x100, BSS = 0x40;
    static constexpr uint32_t data_word(uint32_t i) { return DATA + 4 * i; }
    static constexpr uint8_t len(uint32_t l) { return static_cast<uint8_t>(l << 1); }

    std::vector<Sym> syms;
    std::vector<aout_reloc> rels;
    std::vector<std::string> needed;
    uint32_t words[64] = {};
    uint32_t nbuckets = 0;  // 0: one per symbol
    uint32_t midmag = AOUT_EX_DYNAMIC | AOUT_ZMAGIC;
    aout_sdt sdt{};  // the offsets of the last build
    uint32_t data_size = 0, hash_base = 0;

    void rel(uint32_t place, uint8_t flags, uint32_t sym = 0) { rels.push_back({place, (uint32_t{flags} << 24) | sym}); }

    static uint32_t hash(const std::string& name, uint32_t n) {
        uint32_t h = 0;
        for (char c : name) h = 2 * h + static_cast<uint8_t>(c);
        return (h & 0x7fffffff) % n;
    }

    Obj build() {
        Obj o(DATA, 0);
        auto put = [&](uint32_t off, const void* p, size_t n) {
            if (o.size() < off + n) o.resize(off + n);
            memcpy(o.data() + off, p, n);
        };
        // Needed-object records, then their names.
        uint32_t name_off = SODS + 16 * static_cast<uint32_t>(needed.size());
        for (size_t i = 0; i < needed.size(); i++) {
            uint32_t next = i + 1 < needed.size() ? SODS + 16 * static_cast<uint32_t>(i + 1) : 0;
            aout_sod sod{name_off, 0, 1, 0, next};
            put(SODS + 16 * static_cast<uint32_t>(i), &sod, sizeof sod);
            put(name_off, needed[i].c_str(), needed[i].size() + 1);
            name_off += static_cast<uint32_t>(needed[i].size() + 1);
        }
        if (name_off > DATA) abort();
        put(DATA, words, sizeof words);
        sdt.sdt_sods = needed.empty() ? 0 : SODS;
        sdt.sdt_rel = REL;
        uint32_t off = REL;
        for (auto& r : rels) {
            put(off, &r, sizeof r);
            off += 8;
        }
        put(off, std::array<uint32_t, 2>{}.data(), 8);  // the end record
        off += 8;
        // Strings and symbols.
        std::string strings(1, '\0');
        std::vector<aout_nzlist> nz;
        for (auto& s : syms) {
            uint32_t strx = 0;
            if (!s.name.empty()) {
                strx = static_cast<uint32_t>(strings.size());
                strings += s.name + '\0';
            }
            nz.push_back({strx, s.type, s.other, 0, s.value, s.size});
        }
        // Hash: one record per bucket, overflow records behind them.
        uint32_t nb = nbuckets != 0 ? nbuckets : std::max<uint32_t>(1, static_cast<uint32_t>(syms.size()));
        std::vector<aout_rrs_hash> h(nb, aout_rrs_hash{-1, 0});
        for (size_t i = 0; i < syms.size(); i++) {
            if (syms[i].name.empty()) continue;
            uint32_t b = hash(syms[i].name, nb);
            if (h[b].rh_symbolnum == -1) {
                h[b].rh_symbolnum = static_cast<int32_t>(i);
                continue;
            }
            while (h[b].rh_next != 0) b = static_cast<uint32_t>(h[b].rh_next);
            h[b].rh_next = static_cast<int32_t>(h.size());
            h.push_back({static_cast<int32_t>(i), 0});
        }
        sdt.sdt_hash = hash_base = off;
        for (auto& r : h) {
            put(off, &r, sizeof r);
            off += 8;
        }
        sdt.sdt_buckets = nb;
        sdt.sdt_nzlist = off;
        for (auto& n : nz) {
            put(off, &n, sizeof n);
            off += 16;
        }
        sdt.sdt_strings = off;
        sdt.sdt_str_sz = static_cast<uint32_t>(strings.size());
        put(off, strings.data(), strings.size());
        o.resize((o.size() + 3) & ~size_t{3});
        put(SDT, &sdt, sizeof sdt);
        aout_dynamic dyn{AOUT_LD_VERSION, 0, SDT, 0};
        put(DYN, &dyn, sizeof dyn);
        data_size = static_cast<uint32_t>(o.size()) - TEXT;
        aout_exec hdr{midmag, TEXT, data_size, BSS, 0, 0, 0, 0};
        put(0, &hdr, sizeof hdr);
        return o;
    }
    static aout_exec header(const Obj& o) {
        aout_exec h;
        memcpy(&h, o.data(), sizeof h);
        return h;
    }
    template <typename T>
    static void poke(Obj& o, uint32_t off, T v) {
        memcpy(o.data() + off, &v, sizeof v);
    }
};
using B = AoutBuilder;

constexpr uint8_t EXT = AOUT_R_EXTERN, PC = AOUT_R_PCREL;

class LinkAoutTest : public host::KldTest {
protected:
    // Symbol 0 is the file's own word, 1 the kernel's, 2 one nobody has.
    static std::vector<B::Sym> syms() {
        return {{"_local_obj", 5, 0, B::data_word(10), 4}, {"_kern_word", 1, 0, 0, 0}, {"_missing", 1, 0, 0, 0}};
    }
    int load(const Obj& o, linker_file_t* lf, const aout_exec* hdr = nullptr) {
        aout_exec h = hdr != nullptr ? *hdr : B::header(o);
        return link_aout_load_image("test.ko", h, o.data(), o.size(), &link_aout_file_ops, lf);
    }
    uint32_t word(linker_file_t lf, uint32_t off) {
        uint32_t v;
        memcpy(&v, lf->address + off, 4);
        return v;
    }
    uint32_t base(linker_file_t lf) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lf->address)); }
    uint32_t kern() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kernel_word())); }
};

TEST_F(LinkAoutTest, EachRelocationKind) {
    constexpr uint32_t place = B::data_word(0);
    constexpr uint32_t L = B::data_word(10);
    struct Case {
        const char* what;
        uint8_t flags;
        uint32_t sym;
        uint32_t word;  // at the place before relocation
        int error;
        std::function<uint32_t(uint32_t b, uint32_t k)> want;
        std::vector<std::string> messages;
    };
    const uint32_t old = 0x11223344;
    Case cases[] = {
        {"word", B::len(2), 0, 8, 0, [](uint32_t b, uint32_t) { return b + 8; }, {}},
        {"half-word keeps the upper half", B::len(1), 0, old, 0,
         [](uint32_t b, uint32_t) { return (old & 0xffff0000) | ((0x3344 + b) & 0xffff); }, {}},
        {"byte keeps the rest", B::len(0), 0, old, 0, [](uint32_t b, uint32_t) { return (old & 0xffffff00) | ((0x44 + b) & 0xff); }, {}},
        {"pc-relative local is based like any", B::len(2) | PC, 0, 8, 0, [](uint32_t b, uint32_t) { return b + 8; }, {}},
        {"external kernel", B::len(2) | EXT, 1, 4, 0, [](uint32_t, uint32_t k) { return k + 4; }, {}},
        {"external own symbol", B::len(2) | EXT, 0, 4, 0, [](uint32_t b, uint32_t) { return b + L + 4; }, {}},
        {"external pc-relative", B::len(2) | EXT | PC, 1, static_cast<uint32_t>(-4), 0,
         [](uint32_t b, uint32_t k) { return k - 4 - b; }, {}},
        {"jump table skipped", B::len(2) | EXT | AOUT_R_JMPTABLE, 1, 7, 0, [](uint32_t, uint32_t) { return 7u; },
         {"link_aout: can't cope with jump table relocations\n"}},
        {"copy skipped", B::len(2) | EXT | AOUT_R_COPY, 1, 7, 0, [](uint32_t, uint32_t) { return 7u; },
         {"link_aout: can't cope with copy relocations\n"}},
        {"length 3 writes nothing", B::len(3), 0, 7, 0, [](uint32_t, uint32_t) { return 7u; },
         {"link_aout: unsupported relocation size 3\nlink_aout: unsupported relocation size 3\n"}},
        {"unresolved", B::len(2) | EXT, 2, 0, ENOENT, nullptr, {"link_aout: symbol _missing not found\n"}},
        {"name without underscore", B::len(2) | EXT, 3, 0, ENOENT, nullptr,
         {"link_aout: bad symbol name kern_word\n", "link_aout: symbol kern_word not found\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        B b;
        b.syms = syms();
        b.syms.push_back({"kern_word", 1, 0, 0, 0});
        b.words[0] = c.word;
        b.rel(place, c.flags, c.sym);
        host::console_take();
        linker_file_t lf = nullptr;
        ASSERT_EQ(load(b.build(), &lf), c.error);
        std::string out = host::console_take();
        for (auto& m : c.messages) EXPECT_NE(out.find(m), std::string::npos) << out;
        if (c.error != 0) {
            EXPECT_EQ(lf, nullptr);
            EXPECT_EQ(linker_find_file_by_name("test.ko"), nullptr);
            continue;
        }
        ASSERT_NE(lf, nullptr);
        EXPECT_EQ(word(lf, place), c.want(base(lf), kern()));
        EXPECT_EQ(word(lf, place + 4), 0u) << "the next word is untouched";
        EXPECT_EQ(lf->deps[0], kernel_) << "every module depends on the kernel";
        EXPECT_EQ(lf->size, B::TEXT + b.data_size + B::BSS);
        EXPECT_EQ(word(lf, static_cast<uint32_t>(lf->size) - 4), 0u) << "bss is zeroed";
        EXPECT_EQ(linker_file_unload(lf), 0);
    }
}

// A set-vector symbol is resolved in the file alone; the end record stops the list.
TEST_F(LinkAoutTest, SetVectorsAndTheEndRecord) {
    B b;
    b.syms = syms();
    b.syms.push_back({"_kern_word", AOUT_N_SETV_EXT, 0, 0, 0});
    b.rel(B::data_word(0), B::len(2) | EXT, 3);
    linker_file_t lf;
    EXPECT_EQ(load(b.build(), &lf), ENOENT) << "the kernel is not searched";

    B e;
    e.syms = syms();
    e.rel(B::data_word(0), B::len(2));
    e.rel(0, B::len(2));
    e.rel(B::data_word(1), B::len(2));  // behind the end record
    ASSERT_EQ(load(e.build(), &lf), 0);
    EXPECT_EQ(word(lf, B::data_word(0)), base(lf));
    EXPECT_EQ(word(lf, B::data_word(1)), 0u);
    EXPECT_EQ(linker_file_unload(lf), 0);
}

// The place must hold all of its bytes inside the block.
TEST_F(LinkAoutTest, PlacesOutsideTheBlockAreRefused) {
    B probe;
    probe.syms = syms();
    probe.rel(B::data_word(0), B::len(2));  // as many records as each case
    probe.build();
    const uint32_t size = B::TEXT + probe.data_size + B::BSS;
    struct {
        uint32_t place;
        uint8_t len;
        bool ok;
    } cases[] = {{size - 4, 2, true}, {size - 3, 2, false}, {size - 2, 1, true}, {size - 1, 1, false},
                 {size - 1, 0, true}, {size, 0, false},     {size, 3, true},     {size + 1, 3, false},
                 {0xfffffffc, 2, false}, {0xffffffff, 0, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.place << " length " << int{c.len});
        B b;
        b.syms = syms();
        b.rel(c.place, B::len(c.len));
        host::console_take();
        linker_file_t lf;
        int error = load(b.build(), &lf);
        if (c.ok) {
            ASSERT_EQ(error, 0);
            EXPECT_EQ(linker_file_unload(lf), 0);
            continue;
        }
        EXPECT_EQ(error, ENOEXEC);
        EXPECT_NE(host::console_take().find("kldload: relocation at"), std::string::npos);
    }
}

caddr_t value_of(linker_file_t lf, const char* name) {
    c_linker_sym_t sym;
    linker_symval v;
    if (lf->ops->lookup_symbol(lf, name, &sym) != 0) return reinterpret_cast<caddr_t>(-1);
    if (lf->ops->symbol_values(lf, sym, &v) != 0) return reinterpret_cast<caddr_t>(-2);
    return v.value;
}
const caddr_t kAbsent = reinterpret_cast<caddr_t>(-1);

TEST_F(LinkAoutTest, SymbolLookups) {
    B b;
    b.syms = {{"_obj", 5, 0, B::data_word(3), 4},
              {"_alias", AOUT_N_INDR_EXT, 0, 0, 0},
              {"_obj2", 5, 0, B::data_word(5), 8},
              {"_buf", AOUT_N_UNDF_EXT, 0, 64, 0},
              {"_fn_ref", AOUT_N_UNDF_EXT, AOUT_AUX_FUNC, 0x40, 0},
              {"_zero", 5, 0, 0, 0},
              {"bare", 5, 0, B::data_word(6), 4},
              {"", 5, 0, B::data_word(7), 4},
              {"_loop", AOUT_N_INDR_EXT, 0, 0, 0},
              {"_loop", AOUT_N_INDR_EXT, 0, 0, 0},
              {"_last", 5, 0, B::data_word(8), 4}};
    b.nbuckets = 2;  // long chains
    linker_file_t lf;
    ASSERT_EQ(load(b.build(), &lf), 0);
    caddr_t a = lf->address;
    EXPECT_EQ(value_of(lf, "obj"), a + B::data_word(3));
    EXPECT_EQ(value_of(lf, "alias"), a + B::data_word(5)) << "an indirect symbol names the record behind it";
    EXPECT_EQ(value_of(lf, "last"), a + B::data_word(8));
    EXPECT_EQ(value_of(lf, "_obj"), kAbsent) << "names are looked up without their underscore";
    EXPECT_EQ(value_of(lf, "bare"), kAbsent) << "a name without an underscore is not found";
    EXPECT_EQ(value_of(lf, "zero"), kAbsent);
    EXPECT_EQ(value_of(lf, "fn_ref"), kAbsent) << "an undefined function reference";
    EXPECT_EQ(value_of(lf, "loop"), kAbsent) << "indirect symbols naming themselves end";
    EXPECT_EQ(value_of(lf, "nothing"), kAbsent);

    c_linker_sym_t sym;
    linker_symval v;
    ASSERT_EQ(lf->ops->lookup_symbol(lf, "buf", &sym), 0);
    ASSERT_EQ(lf->ops->symbol_values(lf, sym, &v), 0);
    EXPECT_STREQ(v.name, "buf");
    EXPECT_EQ(v.value, nullptr) << "a common symbol";
    EXPECT_EQ(v.size, 64u);
    caddr_t common = linker_file_lookup_symbol(lf, "buf", 0);
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(linker_file_lookup_symbol(lf, "buf", 0), common) << "one storage per name";
    int local = 0;
    EXPECT_EQ(lf->ops->symbol_values(lf, &local, &v), ENOENT) << "a pointer outside the symbols";

    long diff;
    ASSERT_EQ(lf->ops->search_symbol(lf, a + B::data_word(5) + 2, &sym, &diff), 0);
    ASSERT_EQ(lf->ops->symbol_values(lf, sym, &v), 0);
    EXPECT_STREQ(v.name, "obj2");
    EXPECT_EQ(diff, 2);
    EXPECT_EQ(linker_file_unload(lf), 0);
}

// A chain that comes back to itself ends the lookup; a file without buckets has no symbols.
TEST_F(LinkAoutTest, HashChainsThatLoopAndNoBuckets) {
    B b;
    b.syms = {{"_a", 5, 0, B::data_word(1), 4}, {"_b", 5, 0, B::data_word(2), 4}};
    b.nbuckets = 1;
    Obj o = b.build();
    B::poke<int32_t>(o, b.hash_base + 8 + 4, 1);  // the overflow record points at itself
    linker_file_t lf;
    ASSERT_EQ(load(o, &lf), 0);
    EXPECT_EQ(value_of(lf, "a"), lf->address + B::data_word(1));
    EXPECT_EQ(value_of(lf, "c"), kAbsent);
    EXPECT_EQ(linker_file_unload(lf), 0);

    Obj none = b.build();
    B::poke<uint32_t>(none, B::SDT + offsetof(aout_sdt, sdt_buckets), 0);
    ASSERT_EQ(load(none, &lf), 0);
    EXPECT_EQ(value_of(lf, "a"), kAbsent);
    EXPECT_EQ(linker_file_unload(lf), 0);
}

// Objects of other kinds are left to the next class: nothing made, nothing kept.
TEST_F(LinkAoutTest, HeadersOfOtherObjects) {
    struct {
        const char* what;
        uint32_t midmag;
        int32_t version;
        bool ours;
    } cases[] = {
        {"zmagic", AOUT_EX_DYNAMIC | AOUT_ZMAGIC, 8, true},
        {"omagic", AOUT_EX_DYNAMIC | AOUT_OMAGIC, 8, true},
        {"nmagic", AOUT_EX_DYNAMIC | AOUT_NMAGIC, 8, true},
        {"qmagic", AOUT_EX_DYNAMIC | AOUT_QMAGIC, 8, true},
        {"network order", __builtin_bswap32(AOUT_EX_DYNAMIC | AOUT_ZMAGIC), 8, true},
        {"not dynamic", AOUT_ZMAGIC, 8, false},
        {"network order, not dynamic", __builtin_bswap32(AOUT_ZMAGIC), 8, false},
        {"elf", 0x464c457f, 8, false},
        {"version 7", AOUT_EX_DYNAMIC | AOUT_ZMAGIC, 7, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        B b;
        b.syms = syms();
        b.midmag = c.midmag;
        b.rel(B::data_word(0), B::len(2));
        Obj o = b.build();
        B::poke<int32_t>(o, B::DYN, c.version);
        uint32_t before = M_LINKER->ks_inuse;
        linker_file_t lf = reinterpret_cast<linker_file_t>(1);
        ASSERT_EQ(load(o, &lf), 0);
        EXPECT_EQ(lf != nullptr, c.ours);
        if (lf != nullptr) {
            EXPECT_EQ(word(lf, B::data_word(0)), base(lf));
            EXPECT_EQ(linker_file_unload(lf), 0);
        }
        EXPECT_EQ(M_LINKER->ks_inuse, before);
    }
}

// Each corruption is refused with ENOEXEC, nothing left allocated, nothing linked.
TEST_F(LinkAoutTest, CorruptObjectsAreRefused) {
    constexpr uint32_t S = B::SDT;
    auto sdt = [](Obj& o, size_t field, uint32_t v) { B::poke<uint32_t>(o, S + static_cast<uint32_t>(field), v); };
    struct Case {
        const char* what;
        std::function<void(B&, Obj&, aout_exec&)> edit;
        const char* message;  // what the refusal names
    } cases[] = {
        {"text and data past the object", [](B&, Obj&, aout_exec& h) { h.a_data += 4; }, "segment sizes"},
        {"text wraps", [](B&, Obj&, aout_exec& h) { h.a_text = 0xfffffff0; }, "segment sizes"},
        {"huge bss", [](B&, Obj&, aout_exec& h) { h.a_bss = 0xffffff00; }, "segment sizes"},
        {"no room for the dynamic structure", [](B&, Obj&, aout_exec& h) { h.a_text = h.a_text + h.a_data - 8; h.a_data = 8; }, "dynamic structure"},
        {"dispatch table past the block", [](B&, Obj& o, aout_exec& h) { B::poke<uint32_t>(o, B::DYN + 8, h.a_text + h.a_data + h.a_bss - 8); }, "dispatch table"},
        {"dispatch table far away", [](B&, Obj& o, aout_exec&) { B::poke<uint32_t>(o, B::DYN + 8, 0xfffffff0); }, "dispatch table"},
        {"dispatch table misaligned", [](B&, Obj& o, aout_exec&) { B::poke<uint32_t>(o, B::DYN + 8, S + 1); }, "dispatch table"},
        {"strings past the block", [&](B&, Obj& o, aout_exec&) { sdt(o, offsetof(aout_sdt, sdt_str_sz), 0x10000); }, "string table"},
        {"strings wrap", [&](B&, Obj& o, aout_exec&) { sdt(o, offsetof(aout_sdt, sdt_str_sz), 0xfffffff0); }, "string table"},
        {"relocations behind the hash", [&](B& b, Obj& o, aout_exec&) { sdt(o, offsetof(aout_sdt, sdt_rel), b.sdt.sdt_hash + 8); }, "table offsets"},
        {"symbols behind the strings", [&](B& b, Obj& o, aout_exec&) { sdt(o, offsetof(aout_sdt, sdt_nzlist), b.sdt.sdt_strings + 16); }, "table offsets"},
        {"relocations misaligned", [&](B& b, Obj& o, aout_exec&) { sdt(o, offsetof(aout_sdt, sdt_rel), b.sdt.sdt_rel + 2); }, "table offsets"},
        {"more buckets than records", [&](B&, Obj& o, aout_exec&) { sdt(o, offsetof(aout_sdt, sdt_buckets), 1000); }, "hash buckets"},
        {"symbol name past the strings", [](B& b, Obj& o, aout_exec&) { B::poke<uint32_t>(o, b.sdt.sdt_nzlist, b.sdt.sdt_str_sz); }, "symbol name"},
        {"symbol name unterminated", [](B& b, Obj& o, aout_exec&) { o[b.sdt.sdt_strings + b.sdt.sdt_str_sz - 1] = 'x'; }, "symbol name"},
        {"hash names a symbol past the list", [](B& b, Obj& o, aout_exec&) { B::poke<int32_t>(o, b.sdt.sdt_hash, 3); }, "hash record"},
        {"hash names a negative symbol", [](B& b, Obj& o, aout_exec&) { B::poke<int32_t>(o, b.sdt.sdt_hash, -2); }, "hash record"},
        {"hash record past the table", [](B& b, Obj& o, aout_exec&) { B::poke<int32_t>(o, b.sdt.sdt_hash + 4, 100); }, "hash record"},
        {"indirect symbol last", [](B& b, Obj& o, aout_exec&) { o[b.sdt.sdt_nzlist + 2 * 16 + 4] = AOUT_N_INDR_EXT; }, "indirect symbol"},
        {"external symbol number past the list", [](B&, Obj& o, aout_exec&) { B::poke<uint32_t>(o, B::REL + 4, (uint32_t{EXT | B::len(2)} << 24) | 3); }, "link_aout: bad symbol number 3"},
        {"relocation past the block", [](B&, Obj& o, aout_exec&) { B::poke<uint32_t>(o, B::REL, 0x7ffffffc); }, "kldload: relocation at 0x7ffffffc outside the module"},
        {"relocation writes the dynamic structure", [](B&, Obj& o, aout_exec&) { B::poke<uint32_t>(o, B::REL, B::DYN + 6); }, "writes the module's tables"},
        {"relocation writes the dispatch table", [](B&, Obj& o, aout_exec&) { B::poke<uint32_t>(o, B::REL, B::SDT + 7 * 4); }, "writes the module's tables"},
        {"relocation writes a hash record", [](B& b, Obj& o, aout_exec&) { B::poke<uint32_t>(o, B::REL, b.sdt.sdt_hash); }, "writes the module's tables"},
        {"relocation writes a relocation", [](B&, Obj& o, aout_exec&) { B::poke<uint32_t>(o, B::REL, B::REL + 8); }, "writes the module's tables"},
        {"needed list past the block", [&](B&, Obj& o, aout_exec&) { sdt(o, offsetof(aout_sdt, sdt_sods), 0x7ffffff0); }, "needed-object list"},
        {"needed record misaligned", [&](B&, Obj& o, aout_exec&) { sdt(o, offsetof(aout_sdt, sdt_sods), B::SODS + 2); }, "needed-object list"},
        {"needed name past the block", [&](B&, Obj& o, aout_exec&) { sdt(o, offsetof(aout_sdt, sdt_sods), B::SODS); B::poke<uint32_t>(o, B::SODS, 0xfffffff0); }, "needed-object name"},
        {"needed list in a cycle", [&](B&, Obj& o, aout_exec&) {
             sdt(o, offsetof(aout_sdt, sdt_sods), B::SODS);
             aout_sod sod{B::SODS + 16, 0, 0, 0, B::SODS};  // the kernel, needed again and again
             B::poke(o, B::SODS, sod);
             memcpy(o.data() + B::SODS + 16, "kernel", 7); }, "needed-object list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        B b;
        b.syms = syms();
        b.rel(B::data_word(0), EXT | B::len(2), 1);
        Obj o = b.build();
        aout_exec h = B::header(o);
        c.edit(b, o, h);
        B::poke(o, 0, h);
        uint32_t before = M_LINKER->ks_inuse;
        host::console_take();
        linker_file_t lf = nullptr;
        EXPECT_EQ(load(o, &lf, &h), ENOEXEC);
        std::string out = host::console_take();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(lf, nullptr);
        EXPECT_EQ(M_LINKER->ks_inuse, before) << "nothing left allocated";
        EXPECT_EQ(linker_find_file_by_name("test.ko"), nullptr);
    }
}

// ------------------------------------------------------------------ preloaded modules

class LinkAoutPreloadTest : public LinkAoutTest {
protected:
    void SetUp() override {
        linker_ready();
        // In start-up order: the a.out class is asked first.
        static bool added = [] {
            return linker_add_class("elf32", nullptr, &link_elf_class_ops) == 0 &&
                   linker_add_class("a.out", nullptr, &link_aout_class_ops) == 0;
        }();
        ASSERT_TRUE(added);
        LinkAoutTest::SetUp();
        saved_ = preload_metadata;
    }
    void TearDown() override {
        preload_metadata = saved_;
        LinkAoutTest::TearDown();
    }
    void add(Preload& pl, const char* name, const Obj& o) {
        pl.add(name, "a.out module", &o);
        aout_exec h = B::header(o);
        pl.blob(MODINFO_METADATA | MODINFOMD_AOUTEXEC, &h, sizeof h);
    }
    caddr_t saved_ = nullptr;
};

TEST_F(LinkAoutPreloadTest, APreloadedModuleAndWhatItNeeds) {
    B lib;
    lib.syms = {{"_lib_word", 5, 0, B::data_word(5), 4}};
    B top;
    top.syms = {{"_lib_word", 1, 0, 0, 0}};
    top.needed = {"lib"};
    top.rel(B::data_word(0), EXT | B::len(2), 0);
    Obj lib_obj = lib.build(), top_obj = top.build(), plain = lib.build();
    Preload pl;
    add(pl, "lib.ko", lib_obj);
    add(pl, "top.ko", top_obj);
    pl.add("no_header.ko", "a.out module", &plain);
    pl.add("elf.ko", "elf module", &plain);
    preload_metadata = pl.finish();

    linker_file_t lf;
    ASSERT_EQ(linker_load_file("top", &lf), 0);
    linker_file_t libf = linker_find_file_by_name("lib.ko");
    ASSERT_NE(libf, nullptr);
    ASSERT_EQ(lf->ndeps, 2);
    EXPECT_EQ(lf->deps[0], kernel_);
    EXPECT_EQ(lf->deps[1], libf);
    EXPECT_EQ(word(lf, B::data_word(0)), base(libf) + B::data_word(5));
    EXPECT_NE(lf->address, reinterpret_cast<caddr_t>(top_obj.data())) << "laid out in a block of its own";

    linker_file_t other = nullptr;
    EXPECT_EQ(link_aout_load_module("no_header.ko", &other), 0) << "not for this class";
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(link_aout_load_module("elf.ko", &other), 0);
    EXPECT_EQ(other, nullptr);

    EXPECT_EQ(linker_file_unload(lf), 0);
    EXPECT_EQ(linker_find_file_by_name("lib.ko"), nullptr) << "the dependency went with its user";
    EXPECT_EQ(preload_search_by_name("top.ko"), nullptr) << "an unloaded module leaves the metadata";
    EXPECT_EQ(preload_search_by_name("lib.ko"), nullptr);
    EXPECT_NE(preload_search_by_name("elf.ko"), nullptr);
}

// A needed object nobody has fails the load and gives back the kernel's reference.
TEST_F(LinkAoutPreloadTest, AMissingNeededObject) {
    B top;
    top.syms = syms();
    top.needed = {"lib_a_out_nowhere"};
    Obj o = top.build();
    Preload pl;
    add(pl, "top.ko", o);
    preload_metadata = pl.finish();
    linker_file_t lf = nullptr;
    EXPECT_EQ(link_aout_load_module("top.ko", &lf), ENOENT);
    EXPECT_EQ(lf, nullptr);
}

// Files along the module path: a dynamic a.out object is loaded by this class; an ELF object
// and an a.out object without the dynamic flag are passed on to the next class.
TEST_F(LinkAoutPreloadTest, FilesAlongTheModulePath) {
    memtree_start();
    B b;
    b.syms = syms();
    b.rel(B::data_word(0), EXT | B::len(2), 1);
    b.words[0] = 4;
    Obj aout = b.build();
    b.midmag = AOUT_ZMAGIC;
    Obj plain = b.build();
    host::KldBuilder kb;
    kb.syms = {{"elf_word", host::KldBuilder::data_word(3), 4, 1}};
    Obj elf = kb.build();
    Obj tiny(16, 0);
    struct {
        const char* path;
        Obj* obj;
    } files[] = {{"/aout_test_a.ko", &aout}, {"/aout_test_plain.ko", &plain}, {"/aout_test_elf.ko", &elf},
                 {"/aout_test_tiny.ko", &tiny}};
    std::vector<vnode*> vps;
    for (auto& f : files) {
        vps.push_back(memtree_add(f.path, f.obj->data(), static_cast<uint32_t>(f.obj->size()),
                                      static_cast<uint32_t>(f.obj->size()), 0444));
        ASSERT_NE(vps.back(), nullptr) << f.path;
    }

    linker_file_t lf = nullptr;
    ASSERT_EQ(link_aout_load_file("aout_test_a.ko", &lf), 0);
    ASSERT_NE(lf, nullptr);
    EXPECT_STREQ(lf->filename, "aout_test_a.ko");
    EXPECT_EQ(lf->ops, &link_aout_file_ops);
    EXPECT_EQ(word(lf, B::data_word(0)), kern() + 4);
    EXPECT_EQ(linker_file_unload(lf), 0);

    for (const char* name : {"aout_test_plain.ko", "aout_test_elf.ko", "aout_test_tiny.ko"}) {
        SCOPED_TRACE(name);
        lf = reinterpret_cast<linker_file_t>(1);
        EXPECT_EQ(link_aout_load_file(name, &lf), 0);
        EXPECT_EQ(lf, nullptr) << "left to the next class";
    }
    EXPECT_EQ(link_aout_load_file("aout_test_none.ko", &lf), ENOENT);

    ASSERT_EQ(linker_load_file("aout_test_elf", &lf), 0) << "the ELF class takes it";
    EXPECT_EQ(lf->ops, &link_elf_file_ops);
    EXPECT_EQ(linker_file_unload(lf), 0);
    ASSERT_EQ(linker_load_file("aout_test_a", &lf), 0);
    EXPECT_EQ(lf->ops, &link_aout_file_ops);
    EXPECT_EQ(linker_file_unload(lf), 0);
    EXPECT_EQ(linker_load_file("aout_test_plain", &lf), ENOEXEC) << "neither class takes it";
    for (vnode* vp : vps) memtree_remove(vp);
}

}  // namespace
}  // namespace rk
