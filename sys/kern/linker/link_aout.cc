// The "a.out" linker class: loading, dependencies, relocation and symbol lookups of dynamic
// a.out objects. The tables an object names are checked once at load against its block, so
// that lookups later walk them without further checks (chains still count their steps).
#include "kern/linker/link_aout.h"
#include "kern/linker/linker_preload.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

aout_file* af_of(linker_file_t lf) { return static_cast<aout_file*>(lf->priv); }
const aout_sdt* sdt_of(const aout_file* af) { return reinterpret_cast<const aout_sdt*>(af->dynamic->d_sdt); }

template <typename T>
const T* at(const aout_file* af, uint32_t off) {
    return reinterpret_cast<const T*>(af->address + off);
}

const aout_nzlist* symbols(const aout_file* af) { return at<aout_nzlist>(af, sdt_of(af)->sdt_nzlist); }
uint32_t nsymbols(const aout_file* af) {
    return (sdt_of(af)->sdt_strings - sdt_of(af)->sdt_nzlist) / sizeof(aout_nzlist);
}
const aout_rrs_hash* hashes(const aout_file* af) { return at<aout_rrs_hash>(af, sdt_of(af)->sdt_hash); }
uint32_t nhashes(const aout_file* af) { return (sdt_of(af)->sdt_nzlist - sdt_of(af)->sdt_hash) / sizeof(aout_rrs_hash); }
const char* symbol_string(const aout_file* af, const aout_nzlist& np) {
    return at<char>(af, sdt_of(af)->sdt_strings + np.nz_strx);
}

// The NUL-terminated string at [off, end) of the block; null when it runs past end.
const char* block_string(const aout_file* af, uint32_t off, uint32_t end) {
    if (off >= end) return nullptr;
    const char* s = at<char>(af, off);
    return strnlen(s, end - off) < end - off ? s : nullptr;
}

bool aligned(uint32_t off) { return (off & 3) == 0; }

int corrupt(const char* what) {
    printf("kldload: corrupt a.out object: %s\n", what);
    return ENOEXEC;
}

// The dispatch table and everything it spans must lie in the block of `size` bytes, the
// tables in their usual order, every symbol name in the string table and every hash record
// naming a symbol and a record that exist.
int check_tables(aout_file* af, uint32_t size) {
    uint32_t sdtoff = af->dynamic->d_sdt;
    if (!aligned(sdtoff) || sdtoff > size || size - sdtoff < sizeof(aout_sdt)) return corrupt("dispatch table");
    const aout_sdt* sdt = at<aout_sdt>(af, sdtoff);
    if (sdt->sdt_strings > size || sdt->sdt_str_sz > size - sdt->sdt_strings) return corrupt("string table");
    if (!aligned(sdt->sdt_rel) || !aligned(sdt->sdt_hash) || !aligned(sdt->sdt_nzlist) ||
        sdt->sdt_rel > sdt->sdt_hash || sdt->sdt_hash > sdt->sdt_nzlist || sdt->sdt_nzlist > sdt->sdt_strings)
        return corrupt("table offsets");
    af->dynamic->d_sdt = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(af->address) + sdtoff);
    uint32_t nsyms = nsymbols(af), nhash = nhashes(af);
    const aout_nzlist* syms = symbols(af);
    for (uint32_t i = 0; i < nsyms; i++) {
        if (syms[i].nz_strx != 0 && (syms[i].nz_strx >= sdt->sdt_str_sz ||
                                     block_string(af, sdt->sdt_strings + syms[i].nz_strx,
                                                  sdt->sdt_strings + sdt->sdt_str_sz) == nullptr))
            return corrupt("symbol name");
        if (syms[i].nz_type == AOUT_N_INDR_EXT && i + 1 >= nsyms) return corrupt("indirect symbol");
    }
    if (sdt->sdt_buckets > nhash) return corrupt("hash buckets");
    const aout_rrs_hash* h = hashes(af);
    for (uint32_t i = 0; i < nhash; i++) {
        bool sym_ok = h[i].rh_symbolnum == -1 || (h[i].rh_symbolnum >= 0 && static_cast<uint32_t>(h[i].rh_symbolnum) < nsyms);
        if (!sym_ok || h[i].rh_next < 0 || static_cast<uint32_t>(h[i].rh_next) >= nhash) return corrupt("hash record");
    }
    return 0;
}

// One symbol by the name behind its "_", following indirect symbols; null when absent.
const aout_nzlist* hash_lookup(const aout_file* af, const char* name) {
    const aout_sdt* sdt = sdt_of(af);
    if (sdt->sdt_buckets == 0) return nullptr;
    const aout_rrs_hash* h = hashes(af);
    const aout_nzlist* syms = symbols(af);
    uint32_t nhash = nhashes(af);
    // An indirect symbol may lead back to itself: no name is restarted more often than there are symbols.
    for (uint32_t restarts = 0; restarts <= nsymbols(af); restarts++) {
        const aout_rrs_hash* hp = &h[link_aout_hash(name, sdt->sdt_buckets)];
        if (hp->rh_symbolnum == -1) return nullptr;
        const aout_nzlist* np = nullptr;
        for (uint32_t steps = 0; steps <= nhash; steps++) {
            if (hp->rh_symbolnum != -1) {
                const aout_nzlist* cand = &syms[hp->rh_symbolnum];
                const char* cname = symbol_string(af, *cand);
                if (cand->nz_strx != 0 && cname[0] == '_' && strcmp(cname + 1, name) == 0) {
                    np = cand;
                    break;
                }
            }
            if (hp->rh_next == 0) return nullptr;
            hp = &h[hp->rh_next];
        }
        if (np == nullptr) return nullptr;
        if (np->nz_type != AOUT_N_INDR_EXT) return np;
        const aout_nzlist* target = np + 1;
        name = target->nz_strx != 0 ? symbol_string(af, *target) : "";
        if (name[0] == '_') name++;
    }
    return nullptr;
}

int lookup_symbol(linker_file_t lf, const char* name, c_linker_sym_t* sym) {
    const aout_nzlist* np = hash_lookup(af_of(lf), name);
    if (np == nullptr || np->nz_value == 0) return ENOENT;
    if (np->nz_type == AOUT_N_UNDF_EXT && np->nz_other == AOUT_AUX_FUNC) return ENOENT;
    *sym = np;
    return 0;
}

int symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval* val) {
    const aout_file* af = af_of(lf);
    auto* np = static_cast<const aout_nzlist*>(sym);
    const aout_nzlist* syms = symbols(af);
    if (np < syms || np >= syms + nsymbols(af)) return ENOENT;
    const char* name = np->nz_strx != 0 ? symbol_string(af, *np) : "";
    val->name = name[0] == '_' ? name + 1 : name;
    if (np->nz_type == AOUT_N_UNDF_EXT && np->nz_value != 0) {
        // A common symbol: its value is its size; the linker gives it storage.
        val->value = nullptr;
        val->size = np->nz_value;
        return 0;
    }
    val->value = af->address + np->nz_value;
    val->size = np->nz_size;
    return 0;
}

int search_symbol(linker_file_t lf, caddr_t value, c_linker_sym_t* sym, long* diffp) {
    const aout_file* af = af_of(lf);
    uintptr_t off = reinterpret_cast<uintptr_t>(value);
    uintptr_t best = off;
    const aout_nzlist* best_sym = nullptr;
    const aout_nzlist* syms = symbols(af);
    for (uint32_t i = 0, n = nsymbols(af); i < n && best != 0; i++) {
        if (syms[i].nz_strx == 0) continue;
        uintptr_t st = reinterpret_cast<uintptr_t>(af->address) + syms[i].nz_value;
        if (off >= st && off - st <= best) {
            best = off - st;
            best_sym = &syms[i];
        }
    }
    *sym = best_sym;
    *diffp = static_cast<long>(best_sym != nullptr ? best : off);
    return 0;
}

void free_aout(aout_file* af) {
    if (af->address != nullptr) free(af->address, M_LINKER);
    free(af, M_LINKER);
}

void unload_file(linker_file_t lf) { free_aout(af_of(lf)); }

void unload_module(linker_file_t lf) {
    // The preloaded bytes are copied into a block of the file's own, as for a file.
    free_aout(af_of(lf));
    preload_delete_name(lf->filename);
}

int load_dependancies(linker_file_t lf) {
    if (linker_kernel_file != nullptr) {
        linker_kernel_file->refs++;
        if (int error = linker_file_add_dependancy(lf, linker_kernel_file)) {
            linker_kernel_file->refs--;
            return error;
        }
    }
    const aout_file* af = af_of(lf);
    uint32_t size = static_cast<uint32_t>(lf->size);
    uint32_t off = sdt_of(af)->sdt_sods;
    // A list longer than the block can hold records has a cycle in it.
    for (uint32_t steps = 0; off != 0; steps++) {
        if (!aligned(off) || off > size || size - off < sizeof(aout_sod) || steps > size / sizeof(aout_sod))
            return corrupt("needed-object list");
        const aout_sod* sod = at<aout_sod>(af, off);
        const char* name = block_string(af, sod->sod_name, size);
        if (name == nullptr) return corrupt("needed-object name");
        linker_file_t dep;
        if (int error = linker_load_file(name, &dep)) return error;
        if (int error = linker_file_add_dependancy(lf, dep)) {
            (void)linker_file_unload(dep);
            return error;
        }
        off = sod->sod_next;
    }
    return 0;
}

// Whether [place, place + len) meets [off, off + n); all lie inside the block.
bool overlaps(uint32_t place, uint32_t len, uint32_t off, uint32_t n) { return place < off + n && off < place + len; }

uint32_t hdr_dyn(const aout_file* af) {
    return static_cast<uint32_t>(reinterpret_cast<caddr_t>(af->dynamic) - af->address);
}

uint32_t reloc_length(uint8_t flags) { return (flags & AOUT_R_LENGTH) >> 1; }

void unsupported_size(uint8_t flags) { printf("link_aout: unsupported relocation size %d\n", reloc_length(flags)); }

uint32_t read_relocation(uint8_t flags, const uint8_t* where) {
    switch (reloc_length(flags)) {
    case 0: return *where;
    case 1: {
        uint16_t v;
        memcpy(&v, where, sizeof v);
        return v;
    }
    case 2: {
        uint32_t v;
        memcpy(&v, where, sizeof v);
        return v;
    }
    default: unsupported_size(flags); return 0;
    }
}

void write_relocation(uint8_t flags, uint8_t* where, uint32_t value) {
    switch (reloc_length(flags)) {
    case 0: *where = static_cast<uint8_t>(value); return;
    case 1: {
        auto v = static_cast<uint16_t>(value);
        memcpy(where, &v, sizeof v);
        return;
    }
    case 2: memcpy(where, &value, sizeof value); return;
    default: unsupported_size(flags); return;
    }
}

// The address an external relocation's symbol resolves to; null (with its message) when not found.
caddr_t resolve(linker_file_t lf, const aout_nzlist& np) {
    const char* name = np.nz_strx != 0 ? symbol_string(af_of(lf), np) : "";
    caddr_t addr = nullptr;
    if (name[0] != '_') printf("link_aout: bad symbol name %s\n", name);
    else addr = linker_file_lookup_symbol(lf, name + 1, np.nz_type != AOUT_N_SETV_EXT);
    if (addr == nullptr) printf("link_aout: symbol %s not found\n", name);
    return addr;
}

int relocate_file(linker_file_t lf) {
    const aout_file* af = af_of(lf);
    const aout_sdt* sdt = sdt_of(af);
    uint32_t size = static_cast<uint32_t>(lf->size);
    const aout_reloc* rel = at<aout_reloc>(af, sdt->sdt_rel);
    uint32_t nrel = (sdt->sdt_hash - sdt->sdt_rel) / sizeof(aout_reloc);
    uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(af->address));
    uint32_t sdt_off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sdt) - base);
    for (uint32_t i = 0; i < nrel && rel[i].r_address != 0; i++) {
        uint32_t place = rel[i].r_address;
        uint8_t flags = aout_r_flags(rel[i].r_info);
        uint32_t len = reloc_length(flags) < 3 ? 1u << reloc_length(flags) : 0;
        if (place > size || size - place < len) {
            printf("kldload: relocation at %#x outside the module\n", place);
            return ENOEXEC;
        }
        // The tables were checked once at load: nothing may rewrite them afterwards.
        if (overlaps(place, len, hdr_dyn(af), sizeof(aout_dynamic)) || overlaps(place, len, sdt_off, sizeof(aout_sdt)) ||
            overlaps(place, len, sdt->sdt_rel, sdt->sdt_strings + sdt->sdt_str_sz - sdt->sdt_rel)) {
            printf("kldload: relocation at %#x writes the module's tables\n", place);
            return ENOEXEC;
        }
        uint8_t* where = reinterpret_cast<uint8_t*>(af->address) + place;
        if ((flags & AOUT_R_EXTERN) == 0) {
            write_relocation(flags, where, read_relocation(flags, where) + base);
            continue;
        }
        uint32_t symnum = aout_r_symbolnum(rel[i].r_info);
        if (symnum >= nsymbols(af)) {
            printf("link_aout: bad symbol number %u\n", symnum);
            return ENOEXEC;
        }
        caddr_t addr = resolve(lf, symbols(af)[symnum]);
        if (addr == nullptr) return ENOENT;
        uint32_t relocation = read_relocation(flags, where) + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr));
        if (flags & AOUT_R_JMPTABLE) {
            printf("link_aout: can't cope with jump table relocations\n");
            continue;
        }
        if (flags & AOUT_R_PCREL) relocation -= base;
        if (flags & AOUT_R_COPY) {
            printf("link_aout: can't cope with copy relocations\n");
            continue;
        }
        write_relocation(flags, where, relocation);
    }
    return 0;
}

// Which byte order the header is in, by its magic; false when neither is an a.out magic.
bool dynamic_header(const aout_exec& hdr) {
    auto magic_ok = [](uint32_t w) {
        uint16_t m = static_cast<uint16_t>(w & 0xffff);
        return m == AOUT_OMAGIC || m == AOUT_NMAGIC || m == AOUT_ZMAGIC || m == AOUT_QMAGIC;
    };
    uint32_t w = hdr.a_midmag;
    uint32_t net = __builtin_bswap32(w);
    if (magic_ok(w)) return (w & AOUT_EX_DYNAMIC) != 0;
    if (magic_ok(net)) return (net & AOUT_EX_DYNAMIC) != 0;
    return false;
}

}  // namespace

uint32_t link_aout_hash(const char* name, uint32_t nbuckets) {
    uint32_t h = '_';
    for (const char* c = name; *c != '\0'; c++) h = (h << 1) + static_cast<uint8_t>(*c);
    return (h & 0x7fffffff) % nbuckets;
}

const linker_class_ops link_aout_class_ops = {link_aout_load_module};

const linker_file_ops link_aout_file_ops = {lookup_symbol, symbol_values, search_symbol, unload_file};
const linker_file_ops link_aout_module_ops = {lookup_symbol, symbol_values, search_symbol, unload_module};

int link_aout_load_image(const char* name, const aout_exec& hdr, const void* buf, size_t len,
                         const linker_file_ops* ops, linker_file_t* result) {
    *result = nullptr;
    if (!dynamic_header(hdr)) return 0;
    uint64_t filesz = uint64_t{hdr.a_text} + hdr.a_data;
    uint64_t total = filesz + hdr.a_bss;
    if (filesz > len || total > LINK_AOUT_MAX_IMAGE) return corrupt("segment sizes");
    if (hdr.a_data < sizeof(aout_dynamic) || !aligned(hdr.a_text)) return corrupt("dynamic structure");
    auto size = static_cast<uint32_t>(total);
    auto* block = static_cast<caddr_t>(malloc(size, M_LINKER, M_WAITOK));
    if (block == nullptr) return ENOMEM;
    memcpy(block, buf, static_cast<size_t>(filesz));
    bzero(block + filesz, hdr.a_bss);
    auto* dyn = reinterpret_cast<aout_dynamic*>(block + hdr.a_text);
    if (dyn->d_version != AOUT_LD_VERSION) {
        free(block, M_LINKER);
        return 0;
    }
    auto* af = static_cast<aout_file*>(malloc(sizeof(aout_file), M_LINKER, M_WAITOK | M_ZERO));
    if (af == nullptr) {
        free(block, M_LINKER);
        return ENOMEM;
    }
    af->address = block;
    af->dynamic = dyn;
    if (int error = check_tables(af, size)) {
        free_aout(af);
        return error;
    }
    linker_file_t lf = linker_make_file(name, af, ops);
    if (lf == nullptr) {
        free_aout(af);
        return ENOMEM;
    }
    lf->address = block;
    lf->size = size;
    int error = load_dependancies(lf);
    if (error == 0) error = relocate_file(lf);
    if (error != 0) {
        (void)linker_file_unload(lf);
        return error;
    }
    *result = lf;
    return 0;
}

int link_aout_load_file(const char* filename, linker_file_t* result) {
    *result = nullptr;
    void* buf;
    size_t len;
    if (int error = linker_read_file(filename, &buf, &len)) return error;
    int error = 0;
    if (len >= sizeof(aout_exec)) {
        aout_exec hdr;
        memcpy(&hdr, buf, sizeof hdr);
        error = link_aout_load_image(linker_basename(filename), hdr, buf, len, &link_aout_file_ops, result);
    }
    free(buf, M_LINKER);
    return error;
}

int link_aout_load_module(const char* filename, linker_file_t* result) {
    *result = nullptr;
    caddr_t modptr = preload_search_by_name(filename);
    if (modptr == nullptr) return link_aout_load_file(filename, result);
    auto* type = static_cast<const char*>(static_cast<void*>(preload_search_info(modptr, MODINFO_TYPE)));
    if (type == nullptr || strcmp(type, "a.out module") != 0) return 0;
    caddr_t addr = preload_search_info(modptr, MODINFO_ADDR);
    caddr_t hdrp = preload_search_info(modptr, MODINFO_METADATA | MODINFOMD_AOUTEXEC);
    if (addr == nullptr || hdrp == nullptr) return 0;
    uint32_t hdrlen;
    memcpy(&hdrlen, hdrp - sizeof(uint32_t), sizeof hdrlen);
    if (hdrlen < sizeof(aout_exec)) return 0;
    aout_exec hdr;
    memcpy(&hdr, hdrp, sizeof hdr);
    uint32_t a;
    memcpy(&a, addr, sizeof a);
    // Without a size record the loader's word is taken for how much it placed.
    size_t len = size_t{hdr.a_text} + hdr.a_data;
    if (caddr_t sizep = preload_search_info(modptr, MODINFO_SIZE)) {
        uint32_t s;
        memcpy(&s, sizep, sizeof s);
        len = s;
    }
    return link_aout_load_image(filename, hdr, reinterpret_cast<const void*>(a), len, &link_aout_module_ops,
                                result);
}

void link_aout_init(void*) {
    if (linker_add_class("a.out", nullptr, &link_aout_class_ops) != 0)
        panic("link_aout_init: Can't create linker structures");
}
SYSINIT(link_aout, STARTUP_KLD, STARTUP_ORDER_THIRD, link_aout_init, nullptr);

}  // namespace rk
