// Loader stand-in: turns the multiboot hand-over into what the kernel entry expects from its
// loader (boot flags, boot-information record, kernel environment, preloaded-file metadata),
// then calls btext. Runs at physical addresses with paging off, so it calls nothing outside
// this file and the multiboot assembly.
#include <stdint.h>

#include "i386/base/bootinfo.h"
#include "i386/pmap/pmap.h"
#include "i386/pmap/pmap_const.h"
#include "kern/kernel.h"
#include "kern/linker/linker_preload.h"
#include "vm/page/vm_page.h"

extern "C" {
extern char btext[];  // kernel entry, linked at its virtual address
extern char end[];
void multiboot_load_gdt();
int multiboot_call_btext(uint32_t entry, uint32_t howto, uint32_t bootdev, uint32_t bootinfo);
[[noreturn]] void multiboot_main(uint32_t magic, uint32_t info);
}

namespace {

constexpr uint32_t kMultibootMagic = 0x2badb002;
constexpr uint32_t kKernBase = 0xc0000000;
constexpr uint32_t kLoadAddr = 0x100000;
// btext maps everything up to the loader's end plus its own bootstrap pages (page tables,
// directory, u-area, vm86 stack and area) with NKPT page tables.
constexpr uint32_t kMappedLimit = rk::NKPT * rk::NBPDR;
constexpr uint32_t kBootstrapPages = rk::NKPT + 1 + rk::UPAGES + 1 + 3;
constexpr uint32_t kMaxModules = 16;

struct mb_info {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
};
struct mb_module {
    uint32_t mod_start, mod_end, string, reserved;
};

void serial_putc(char c) {
    for (int i = 0; i < 100000; i++) {
        uint8_t lsr;
        __asm__ volatile("inb %w1, %0" : "=a"(lsr) : "Nd"(uint16_t(0x3fd)));
        if (lsr & 0x20) break;
    }
    __asm__ volatile("outb %0, %w1" : : "a"(uint8_t(c)), "Nd"(uint16_t(0x3f8)));
}

void serial_puts(const char* s) {
    for (; *s; s++) serial_putc(*s);
}

void serial_putdec(uint32_t v) {
    char buf[11];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) serial_putc(buf[--n]);
}

[[noreturn]] void fail(const char* msg) {
    serial_puts("boot: ");
    serial_puts(msg);
    serial_putc('\r');
    serial_putc('\n');
    // isa-debug-exit, when QEMU has it, ends the run at once with a failure status.
    __asm__ volatile("outl %0, %w1" : : "a"(uint32_t(1)), "Nd"(uint16_t(0xf4)));
    for (;;) __asm__ volatile("cli; hlt");
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Bump allocator over the free area behind the kernel and its modules.
struct Area {
    uint32_t next;
    char* alloc(uint32_t size, uint32_t align) {
        next = (next + align - 1) & ~(align - 1);
        char* p = reinterpret_cast<char*>(next);
        next += size;
        if (next > kMappedLimit) fail("the kernel, its modules and its hand-over pass the bootstrap mapping (120 MB)");
        return p;
    }
    void put_bytes(const char* s, uint32_t n) {
        char* p = alloc(n, 1);
        for (uint32_t i = 0; i < n; i++) p[i] = s[i];
    }
};

uint32_t word_len(const char* s) {
    uint32_t n = 0;
    while (s[n] != '\0' && !is_space(s[n])) n++;
    return n;
}

// A word of the command line in which a double-quoted stretch may hold blanks: an entry such
// as ata.swraid.conf="0 2 1 0 0 0 1 0 0" (the quotes are not part of the value).
uint32_t quoted_word_len(const char* s) {
    uint32_t n = 0;
    bool quoted = false;
    while (s[n] != '\0' && (quoted || !is_space(s[n]))) quoted ^= s[n++] == '"';
    return n;
}

const char* skip_space(const char* s) {
    while (is_space(*s)) s++;
    return s;
}

// The last path component of the word at s.
const char* base_name(const char* s, uint32_t len, uint32_t* blen) {
    uint32_t start = 0;
    for (uint32_t i = 0; i < len; i++)
        if (s[i] == '/') start = i + 1;
    *blen = len - start;
    return s + start;
}

uint32_t flag_bit(char c) {
    switch (c) {
    case 'a': return rk::RB_ASKNAME;
    case 'C': return rk::RB_CDROM;
    case 'c': return rk::RB_CONFIG;
    case 'd': return rk::RB_KDB;
    case 'g': return rk::RB_GDB;
    case 'h': return rk::RB_SERIAL;
    case 'm': return rk::RB_MUTE;
    case 'r': return rk::RB_DFLTROOT;
    case 's': return rk::RB_SINGLE;
    case 'v': return rk::RB_VERBOSE;
    default: return 0;
    }
}

// "hw.physmem" as the kernel reads it (decimal, 0x hex, K/M/G), in KB; 0 when absent or
// not a number the kernel would take.
uint32_t physmem_kb(const char* cmdline) {
    static const char kName[] = "hw.physmem=";
    for (const char* p = skip_space(cmdline); *p != '\0'; p = skip_space(p)) {
        uint32_t len = word_len(p), n = 0;
        while (n < sizeof kName - 1 && n < len && p[n] == kName[n]) n++;
        if (n != sizeof kName - 1) {
            p += len;
            continue;
        }
        const char* s = p + n;
        uint32_t base = 10;
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s += 2;
        } else if (s[0] == '0') {
            base = 8;
        }
        uint64_t v = 0;
        for (; s < p + len; s++) {
            char c = *s;
            uint32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
            if (d >= base || v > (1ull << 40)) break;
            v = v * base + d;
        }
        int shift = 0;
        if (s < p + len) {
            switch (*s++) {
            case 'g': case 'G': shift = 30; break;
            case 'm': case 'M': shift = 20; break;
            case 'k': case 'K': shift = 10; break;
            default: return 0;
            }
        }
        if (s != p + len || v > (1ull << 40)) return 0;
        v = (v << shift) >> 10;
        return v > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(v);
    }
    return 0;
}

// Top of the memory the kernel will use, in KB: the firmware's size, or a smaller hw.physmem
// that still holds the kernel (a smaller one the kernel ignores).
uint32_t usable_kb(const mb_info* mbi, const char* cmdline) {
    uint32_t kb = (mbi->flags & 0x1) ? 1024 + mbi->mem_upper : 0xffffffffu;
    uint32_t phys = physmem_kb(cmdline);
    uint32_t kernel_kb = (reinterpret_cast<uint32_t>(end) - kKernBase + 1023) / 1024;
    if (phys > kernel_kb && phys < kb) kb = phys;
    return kb;
}

uint64_t round_to(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// The end of what the kernel maps through the bootstrap page tables before its own can grow:
// its windows above the first free address (rounded up to 4 MB for large pages), then the
// larger of the memory test's window and the page records and hash of top_kb of memory.
uint64_t startup_mapping_end(uint32_t first, uint32_t top_kb) {
    uint64_t va = round_to(first, rk::NBPDR) + uint64_t(rk::PMAP_BOOTSTRAP_PAGES) * 4096;
    uint64_t pages = (top_kb < (1u << 22) ? top_kb : (1u << 22)) / 4;
    uint64_t buckets = 1;
    while (buckets < pages) buckets <<= 1;
    uint64_t records = round_to(2 * buckets * sizeof(rk::vm_page*), 4096) + round_to(pages * sizeof(rk::vm_page), 4096);
    uint64_t window = uint64_t(rk::MEMTEST_WINDOW_PAGES) * 4096;
    return va + (records > window ? records : window);
}

bool same(const char* a, const char* b, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// A module whose type word is kernel_symbols.
bool is_kernel_symbols(uint32_t string) {
    const char* m = skip_space(string ? reinterpret_cast<const char*>(string) : "");
    const char* t = skip_space(m + word_len(m));
    return word_len(t) == 14 && same(t, "kernel_symbols", 14);
}

void put_record(Area& a, uint32_t type, const void* data, uint32_t size) {
    uint32_t* hdr = reinterpret_cast<uint32_t*>(a.alloc(8, 4));
    hdr[0] = type;
    hdr[1] = size;
    a.put_bytes(static_cast<const char*>(data), size);
    a.alloc(0, 4);
}

void put_string_record(Area& a, uint32_t type, const char* s, uint32_t len) {
    uint32_t* hdr = reinterpret_cast<uint32_t*>(a.alloc(8, 4));
    hdr[0] = type;
    hdr[1] = len + 1;
    a.put_bytes(s, len);
    a.put_bytes("", 1);
    a.alloc(0, 4);
}

}  // namespace

void multiboot_main(uint32_t magic, uint32_t info_pa) {
    if (magic != kMultibootMagic) fail("not started by a multiboot loader");
    multiboot_load_gdt();
    const auto* mbi = reinterpret_cast<const mb_info*>(info_pa);
    const char* cmdline = (mbi->flags & 0x4) ? reinterpret_cast<const char*>(mbi->cmdline) : "";
    uint32_t nmods = (mbi->flags & 0x8) ? mbi->mods_count : 0;
    const auto* mods = reinterpret_cast<const mb_module*>(mbi->mods_addr);
    if (nmods > kMaxModules) fail("too many modules");

    // Everything we place goes behind the kernel, the modules and the multiboot information
    // itself (a loader may put that right behind the kernel), never below 1 MB.
    uint32_t free = reinterpret_cast<uint32_t>(end) - kKernBase;
    auto above = [&free](uint32_t addr, uint32_t len) {
        if (addr + len > free) free = addr + len;
    };
    auto str_end = [](const char* s) {
        uint32_t n = 0;
        while (s[n] != '\0') n++;
        return n + 1;
    };
    above(info_pa, sizeof(mb_info));
    above(reinterpret_cast<uint32_t>(cmdline), str_end(cmdline));
    above(mbi->mods_addr, nmods * sizeof(mb_module));
    for (uint32_t i = 0; i < nmods; i++) {
        above(mods[i].mod_start, mods[i].mod_end - mods[i].mod_start);
        if (mods[i].string != 0) above(mods[i].string, str_end(reinterpret_cast<const char*>(mods[i].string)));
    }
    Area a{(free + 4095) & ~4095u};
    uint32_t top_kb = usable_kb(mbi, cmdline);
    for (uint32_t i = 0; i < nmods; i++)
        if (mods[i].mod_end / 1024 >= top_kb || mods[i].mod_end < mods[i].mod_start)
            fail("a preloaded module lies past usable memory: refused (raise -m or hw.physmem)");

    auto* bi = reinterpret_cast<rk::bootinfo*>(a.alloc(sizeof(rk::bootinfo), 4));
    for (uint32_t i = 0; i < sizeof(rk::bootinfo); i++) reinterpret_cast<char*>(bi)[i] = 0;
    bi->bi_version = rk::BOOTINFO_VERSION;
    bi->bi_size = sizeof(rk::bootinfo);
    for (int i = 0; i < rk::N_BIOS_GEOM; i++) bi->bi_bios_geometry[i] = 0x004f010f;  // absent

    // The first word of the command line is the kernel's path; the loader passes its file name.
    const char* p = skip_space(cmdline);
    uint32_t klen = word_len(p), knamelen;
    const char* kname = base_name(p, klen, &knamelen);
    if (knamelen == 0) {
        kname = "kernel";
        knamelen = 6;
    }
    char* kname_copy = a.alloc(knamelen + 1, 1);
    for (uint32_t i = 0; i < knamelen; i++) kname_copy[i] = kname[i];
    kname_copy[knamelen] = '\0';
    bi->bi_kernel_name = reinterpret_cast<uint32_t>(kname_copy);

    // Boot flags and environment entries from the remaining words.
    uint32_t howto = rk::RB_BOOTINFO;
    char* env = a.alloc(0, 1);
    for (p = skip_space(p + klen); *p != '\0'; p = skip_space(p)) {
        uint32_t len = quoted_word_len(p);
        bool has_eq = false;
        for (uint32_t i = 0; i < len; i++) has_eq |= p[i] == '=';
        if (p[0] == '-') {
            for (uint32_t i = 1; i < len; i++) howto |= flag_bit(p[i]);
        } else if (has_eq) {
            for (uint32_t i = 0; i < len; i++)
                if (p[i] != '"') a.put_bytes(p + i, 1);
            a.put_bytes("", 1);
        }
        p += len;
    }
    a.put_bytes("", 1);  // an empty entry ends the environment
    bi->bi_environment = reinterpret_cast<uint32_t>(env);

    // Preloaded-file metadata in physical addresses: the kernel, then each module.
    char* md = a.alloc(0, 4);
    uint32_t kaddr = kLoadAddr, ksize = reinterpret_cast<uint32_t>(end) - kKernBase - kLoadAddr;
    put_string_record(a, rk::MODINFO_NAME, kname_copy, knamelen);
    put_string_record(a, rk::MODINFO_TYPE, "elf kernel", 10);
    put_record(a, rk::MODINFO_ADDR, &kaddr, 4);
    put_record(a, rk::MODINFO_SIZE, &ksize, 4);
    // Multiboot gives no section headers for the kernel: its symbol table comes as a module
    // of type kernel_symbols ({size, symbols, size, strings}) and becomes the kernel's
    // start and end of symbols.
    for (uint32_t i = 0; i < nmods; i++) {
        if (!is_kernel_symbols(mods[i].string)) continue;
        uint32_t ssym = mods[i].mod_start, esym = mods[i].mod_end;
        put_record(a, rk::MODINFO_METADATA | rk::MODINFOMD_SSYM, &ssym, 4);
        put_record(a, rk::MODINFO_METADATA | rk::MODINFOMD_ESYM, &esym, 4);
        break;
    }
    for (uint32_t i = 0; i < nmods; i++) {
        if (is_kernel_symbols(mods[i].string)) continue;
        // Module command line: "<path> [type [name]]"; the type defaults to a memory-disk
        // image, the name to the path's last component (programs are named by their path).
        // Words cannot hold a space: the type elf_module is written as "elf module".
        const char* m = skip_space(mods[i].string ? reinterpret_cast<const char*>(mods[i].string) : "");
        uint32_t mlen = word_len(m), nlen;
        const char* mname = base_name(m, mlen, &nlen);
        const char* t = skip_space(m + mlen);
        uint32_t tlen = word_len(t);
        if (tlen == 10 && same(t, "elf_module", 10)) t = "elf module";
        if (const char* n = skip_space(t + tlen); tlen != 0 && word_len(n) != 0) {
            mname = n;
            nlen = word_len(n);
        }
        if (tlen == 0) {
            t = "md_image";
            tlen = 8;
        }
        uint32_t maddr = mods[i].mod_start, msize = mods[i].mod_end - mods[i].mod_start;
        put_string_record(a, rk::MODINFO_NAME, mname, nlen);
        put_string_record(a, rk::MODINFO_TYPE, t, tlen);
        put_record(a, rk::MODINFO_ADDR, &maddr, 4);
        put_record(a, rk::MODINFO_SIZE, &msize, 4);
    }
    put_record(a, rk::MODINFO_END, nullptr, 0);
    bi->bi_metadata = reinterpret_cast<uint32_t>(md);

    uint32_t kend = (a.next + 4095) & ~4095u;
    if (kend + kBootstrapPages * 4096 > kMappedLimit)
        fail("the kernel, its modules and its hand-over pass the bootstrap mapping (120 MB)");
    if (startup_mapping_end(kend + kBootstrapPages * 4096, top_kb) > kMappedLimit)
        fail("the kernel, its modules and its hand-over leave the kernel no room to start in the bootstrap "
             "mapping (120 MB): refused");
    if ((kend + kBootstrapPages * 4096) / 1024 >= top_kb) {
        // Say how much would do, as the kernel does when it cannot start.
        serial_puts("boot: the kernel, its modules and its hand-over need at least ");
        serial_putdec((kend + kBootstrapPages * 4096) / 1024 + 1);
        serial_puts("K bytes of usable memory, ");
        serial_putdec(top_kb);
        serial_puts("K there\r\n");
        fail("the kernel, its modules and its hand-over do not fit usable memory: refused");
    }
    bi->bi_kernel_end = kend;

    multiboot_call_btext(reinterpret_cast<uint32_t>(btext) - kKernBase, howto, 0,
                         reinterpret_cast<uint32_t>(bi));
    fail("the kernel refused the boot information");
}
