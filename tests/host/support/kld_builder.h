// Builds small i386 ELF shared objects in memory, laid out as the module loader expects (two
// loadable segments from address 0, a dynamic section, a hash table): the test's own
// independent writer of the format. Offsets of every table are kept so that tests can
// corrupt one field at a time.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kern/linker/link_elf.h"
#include "kern/linker/linker_preload.h"

namespace rk::host {

struct KldSym {
    std::string name;
    uint32_t value = 0;  // offset in the object; 0 with size: a common symbol
    uint32_t size = 4;
    uint16_t shndx = 1;  // 0: undefined
    uint8_t type = 1;    // STT_OBJECT
};

class KldBuilder {
public:
    static constexpr uint32_t kDataSeg = 0x1000;  // the second segment: dynamic section, then data
    static constexpr uint32_t kDynSlots = 24;
    static constexpr uint32_t kData = kDataSeg + kDynSlots * 8;  // the data words tests relocate
    static constexpr uint32_t kDataSize = 256;
    static constexpr uint32_t kBss = 64;

    std::vector<KldSym> syms;          // index 0 (the null symbol) is added by build()
    std::vector<KldSym> section_syms;  // only in a section-header symbol table
    std::vector<Elf32_Rel> rel, jmprel;
    std::vector<Elf32_Rela> rela;
    std::vector<std::string> needed;
    std::vector<uint32_t> data = std::vector<uint32_t>(kDataSize / 4);
    uint32_t nbuckets = 3;

    // Offsets in the built object.
    uint32_t off_ph = 0, off_hash = 0, off_symtab = 0, off_strtab = 0, strsz = 0, off_rel = 0, off_rela = 0,
             off_jmprel = 0, off_sh = 0;
    std::vector<uint32_t> name_off;  // string offset of syms[i] (index i + 1 in the table)
    std::vector<uint32_t> needed_off;

    // Symbol index in the dynamic table of syms[i].
    static constexpr uint32_t symidx(size_t i) { return static_cast<uint32_t>(i + 1); }
    static constexpr uint32_t data_word(size_t i) { return kData + static_cast<uint32_t>(i) * 4; }

    std::vector<uint8_t> build() {
        std::vector<uint8_t> out(kDataSeg, 0);
        off_ph = sizeof(Elf32_Ehdr);
        uint32_t pos = off_ph + 3 * sizeof(Elf32_Phdr);
        // strings
        std::string str(1, '\0');
        name_off.clear();
        needed_off.clear();
        for (auto& s : syms) name_off.push_back(add_str(str, s.name));
        for (auto& n : needed) needed_off.push_back(add_str(str, n));
        uint32_t nchains = static_cast<uint32_t>(syms.size() + 1);
        // hash
        off_hash = pos;
        std::vector<uint32_t> hash(2 + nbuckets + nchains, 0);
        hash[0] = nbuckets;
        hash[1] = nchains;
        for (uint32_t i = 1; i < nchains; i++) {
            uint32_t b = elf_hash(syms[i - 1].name.c_str()) % nbuckets;
            hash[2 + nbuckets + i] = hash[2 + b];
            hash[2 + b] = i;
        }
        put(out, pos, hash.data(), hash.size() * 4);
        pos += static_cast<uint32_t>(hash.size() * 4);
        off_symtab = pos;
        std::vector<Elf32_Sym> tab(nchains);
        for (uint32_t i = 1; i < nchains; i++) tab[i] = sym(syms[i - 1], name_off[i - 1]);
        put(out, pos, tab.data(), tab.size() * sizeof(Elf32_Sym));
        pos += static_cast<uint32_t>(tab.size() * sizeof(Elf32_Sym));
        off_rel = pos;
        put(out, pos, rel.data(), rel.size() * sizeof(Elf32_Rel));
        pos += static_cast<uint32_t>(rel.size() * sizeof(Elf32_Rel));
        off_rela = pos;
        put(out, pos, rela.data(), rela.size() * sizeof(Elf32_Rela));
        pos += static_cast<uint32_t>(rela.size() * sizeof(Elf32_Rela));
        off_jmprel = pos;
        put(out, pos, jmprel.data(), jmprel.size() * sizeof(Elf32_Rel));
        pos += static_cast<uint32_t>(jmprel.size() * sizeof(Elf32_Rel));
        off_strtab = pos;
        strsz = static_cast<uint32_t>(str.size());
        put(out, pos, str.data(), str.size());
        pos += strsz;
        if (pos > kDataSeg) throw std::runtime_error("kld builder: text segment overflows");
        // data segment: dynamic section, then the data words
        out.resize(kData + kDataSize, 0);
        std::vector<Elf32_Dyn> dyn;
        for (uint32_t o : needed_off) dyn.push_back({DT_NEEDED, o});
        dyn.push_back({DT_HASH, off_hash});
        dyn.push_back({DT_STRTAB, off_strtab});
        dyn.push_back({DT_STRSZ, strsz});
        dyn.push_back({DT_SYMTAB, off_symtab});
        dyn.push_back({DT_SYMENT, sizeof(Elf32_Sym)});
        if (!rel.empty()) {
            dyn.push_back({DT_REL, off_rel});
            dyn.push_back({DT_RELSZ, static_cast<uint32_t>(rel.size() * sizeof(Elf32_Rel))});
            dyn.push_back({DT_RELENT, sizeof(Elf32_Rel)});
        }
        if (!rela.empty()) {
            dyn.push_back({DT_RELA, off_rela});
            dyn.push_back({DT_RELASZ, static_cast<uint32_t>(rela.size() * sizeof(Elf32_Rela))});
            dyn.push_back({DT_RELAENT, sizeof(Elf32_Rela)});
        }
        if (!jmprel.empty()) {
            dyn.push_back({DT_JMPREL, off_jmprel});
            dyn.push_back({DT_PLTRELSZ, static_cast<uint32_t>(jmprel.size() * sizeof(Elf32_Rel))});
            dyn.push_back({DT_PLTREL, DT_REL});
        }
        dyn.push_back({DT_NULL, 0});
        if (dyn.size() > kDynSlots) throw std::runtime_error("kld builder: dynamic section overflows");
        put(out, kDataSeg, dyn.data(), dyn.size() * sizeof(Elf32_Dyn));
        put(out, kData, data.data(), kDataSize);
        if (!section_syms.empty()) add_sections(out);
        // headers
        Elf32_Ehdr eh{};
        memcpy(eh.e_ident, "\x7f" "ELF", 4);
        eh.e_ident[EI_CLASS] = ELFCLASS32;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_DYN;
        eh.e_machine = EM_386;
        eh.e_version = EV_CURRENT;
        eh.e_phoff = off_ph;
        eh.e_ehsize = sizeof(Elf32_Ehdr);
        eh.e_phentsize = sizeof(Elf32_Phdr);
        eh.e_phnum = 3;
        eh.e_shoff = off_sh;
        eh.e_shentsize = off_sh != 0 ? sizeof(Elf32_Shdr) : 0;
        eh.e_shnum = off_sh != 0 ? 3 : 0;
        put(out, 0, &eh, sizeof(eh));
        Elf32_Phdr ph[3] = {
            {PT_LOAD, 0, 0, 0, kDataSeg, kDataSeg, PF_R | PF_X, 0x1000},
            {PT_LOAD, kDataSeg, kDataSeg, kDataSeg, kData + kDataSize - kDataSeg, kData + kDataSize + kBss - kDataSeg,
             PF_R | PF_W, 0x1000},
            {PT_DYNAMIC, kDataSeg, kDataSeg, kDataSeg, kDynSlots * 8, kDynSlots * 8, PF_R | PF_W, 4},
        };
        put(out, off_ph, ph, sizeof(ph));
        return out;
    }

    template <typename T>
    static void poke(std::vector<uint8_t>& obj, uint32_t off, T v) {
        if (off + sizeof(T) > obj.size()) obj.resize(off + sizeof(T));
        memcpy(obj.data() + off, &v, sizeof(T));
    }
    template <typename T>
    static T peek(const std::vector<uint8_t>& obj, uint32_t off) {
        T v;
        memcpy(&v, obj.data() + off, sizeof(T));
        return v;
    }
    // The offset of the value of the first dynamic entry with this tag (0 if none).
    static uint32_t dyn_value_off(const std::vector<uint8_t>& obj, int32_t tag) {
        for (uint32_t o = kDataSeg; o < kDataSeg + kDynSlots * 8; o += 8)
            if (peek<int32_t>(obj, o) == tag) return o + 4;
        return 0;
    }

private:
    static uint32_t add_str(std::string& str, const std::string& s) {
        uint32_t off = static_cast<uint32_t>(str.size());
        str += s;
        str += '\0';
        return off;
    }
    static Elf32_Sym sym(const KldSym& s, uint32_t name) {
        Elf32_Sym e{};
        e.st_name = name;
        e.st_value = s.value;
        e.st_size = s.size;
        e.st_info = static_cast<uint8_t>(0x10 | s.type);  // global
        e.st_shndx = s.shndx;
        return e;
    }
    static void put(std::vector<uint8_t>& out, uint32_t off, const void* p, size_t n) {
        if (off + n > out.size()) out.resize(off + n);
        if (n != 0) memcpy(out.data() + off, p, n);
    }
    // Three section headers behind the loaded part: null, the symbol table, its strings.
    void add_sections(std::vector<uint8_t>& out) {
        std::string str(1, '\0');
        std::vector<Elf32_Sym> tab(1);
        for (auto& s : section_syms) tab.push_back(sym(s, add_str(str, s.name)));
        uint32_t off_tab = static_cast<uint32_t>(out.size());
        put(out, off_tab, tab.data(), tab.size() * sizeof(Elf32_Sym));
        uint32_t off_str = static_cast<uint32_t>(out.size());
        put(out, off_str, str.data(), str.size());
        while (out.size() % 4 != 0) out.push_back(0);
        off_sh = static_cast<uint32_t>(out.size());
        Elf32_Shdr sh[3] = {};
        sh[1] = {0, SHT_SYMTAB, 0, 0, off_tab, static_cast<uint32_t>(tab.size() * sizeof(Elf32_Sym)), 2, 1, 4, 16};
        sh[2] = {0, SHT_STRTAB, 0, 0, off_str, static_cast<uint32_t>(str.size()), 0, 0, 1, 0};
        put(out, off_sh, sh, sizeof(sh));
    }
};

// Preload metadata written the way the loader writes it: per file its name, type, address
// and size records, then the end record.
class Preload {
public:
    void add(const std::string& name, const std::string& type, const std::vector<uint8_t>* obj) {
        str(MODINFO_NAME, name);
        str(MODINFO_TYPE, type);
        if (obj != nullptr) {
            word(MODINFO_ADDR, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(obj->data())));
            word(MODINFO_SIZE, static_cast<uint32_t>(obj->size()));
        }
    }
    // A record of any type holding the given bytes.
    void blob(uint32_t type, const void* data, size_t len) {
        words_.push_back(type);
        words_.push_back(static_cast<uint32_t>(len));
        std::vector<uint32_t> w((len + 3) / 4, 0);
        memcpy(w.data(), data, len);
        words_.insert(words_.end(), w.begin(), w.end());
    }
    caddr_t finish() {
        words_.push_back(MODINFO_END);
        words_.push_back(0);
        return reinterpret_cast<caddr_t>(words_.data());
    }

private:
    void str(uint32_t type, const std::string& s) {
        words_.push_back(type);
        words_.push_back(static_cast<uint32_t>(s.size() + 1));
        std::vector<uint32_t> w((s.size() + 4) / 4, 0);
        memcpy(w.data(), s.c_str(), s.size() + 1);
        words_.insert(words_.end(), w.begin(), w.end());
    }
    void word(uint32_t type, uint32_t v) {
        words_.push_back(type);
        words_.push_back(4);
        words_.push_back(v);
    }
    std::vector<uint32_t> words_;
};

}  // namespace rk::host
