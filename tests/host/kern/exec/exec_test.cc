// Program execution without a machine: the ELF header and program-header checks, the brand
// choice, the string area and the stack image exec builds from it, "#!" lines, the
// activator list and the core file's header and notes.
#include <gtest/gtest.h>

#include <memory>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "i386/base/user.h"
#include "kern/cred/ucred.h"
#include "kern/exec/imgact_elf.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysent.h"
#include "kern/systm.h"
#include "machine/frame.h"
#include "machine/reg.h"
#include "vfs/mount/mount.h"
#include "vfs/mount/mount.h"

namespace rk {
namespace {

// A good i386 executable header with its program headers right behind it.
struct Image {
    alignas(4) char page[PAGE_SIZE] = {};
    Elf32_Ehdr* hdr() { return reinterpret_cast<Elf32_Ehdr*>(page); }
    Elf32_Phdr* ph() { return reinterpret_cast<Elf32_Phdr*>(page + sizeof(Elf32_Ehdr)); }
    Image() {
        const uint8_t ident[] = {0x7f, 'E', 'L', 'F', ELFCLASS32, ELFDATA2LSB, EV_CURRENT, ELFOSABI_OAKVALE};
        memcpy(hdr()->e_ident, ident, sizeof ident);
        hdr()->e_type = ET_EXEC;
        hdr()->e_machine = EM_386;
        hdr()->e_version = EV_CURRENT;
        hdr()->e_phoff = sizeof(Elf32_Ehdr);
        hdr()->e_phentsize = sizeof(Elf32_Phdr);
        hdr()->e_phnum = 2;
    }
};

class Exec : public ::testing::Test {
protected:
    void SetUp() override { temp_inuse_ = M_TEMP->ks_inuse; }
    void TearDown() override {
        host::copy_hook = nullptr;
        EXPECT_EQ(M_TEMP->ks_inuse, temp_inuse_) << "exec's temporary allocations are all freed";
    }
    uint32_t temp_inuse_ = 0;
};

TEST_F(Exec, HeaderChecks) {
    const struct {
        const char* what;
        void (*spoil)(Image&);
        int check;       // elf_check_header
        bool phdrs_ok;   // elf_phdrs_in_first_page
    } cases[] = {
        {"good", [](Image&) {}, 0, true},
        {"486 machine", [](Image& i) { i.hdr()->e_machine = EM_486; }, 0, true},
        {"bad magic", [](Image& i) { i.hdr()->e_ident[1] = 'e'; }, ENOEXEC, true},
        {"64-bit class", [](Image& i) { i.hdr()->e_ident[EI_CLASS] = 2; }, ENOEXEC, true},
        {"big-endian", [](Image& i) { i.hdr()->e_ident[EI_DATA] = 2; }, ENOEXEC, true},
        {"ident version 0", [](Image& i) { i.hdr()->e_ident[EI_VERSION] = 0; }, ENOEXEC, true},
        {"other machine", [](Image& i) { i.hdr()->e_machine = 62; }, ENOEXEC, true},
        {"header version 2", [](Image& i) { i.hdr()->e_version = 2; }, ENOEXEC, true},
        {"headers end at the page end", [](Image& i) { i.hdr()->e_phoff = PAGE_SIZE - 64; }, 0, true},
        {"headers past the page", [](Image& i) { i.hdr()->e_phoff = PAGE_SIZE - 63; }, 0, false},
        {"offset beyond the page", [](Image& i) { i.hdr()->e_phoff = PAGE_SIZE + 4; i.hdr()->e_phnum = 0; }, 0, false},
        {"count that wraps", [](Image& i) { i.hdr()->e_phoff = 0xfffffff0; }, 0, false},
        {"many headers", [](Image& i) { i.hdr()->e_phnum = 0xffff; }, 0, false},
        {"odd entry size", [](Image& i) { i.hdr()->e_phentsize = 28; }, 0, false},
    };
    for (const auto& c : cases) {
        Image img;
        c.spoil(img);
        EXPECT_EQ(elf_check_header(img.hdr()), c.check) << c.what;
        EXPECT_EQ(elf_phdrs_in_first_page(img.hdr()), c.phdrs_ok) << c.what;
    }
}

TEST_F(Exec, InterpreterNameMustEndInsideTheHeaderPage) {
    const struct {
        const char* what;
        uint32_t offset, size;
        bool nul;  // the last byte of the name is a NUL
        bool ok;
    } cases[] = {
        {"ends with a NUL", 512, 25, true, true},
        {"ends at the page's last byte", PAGE_SIZE - 25, 25, true, true},
        {"no NUL at its end", 512, 25, false, false},
        {"runs past the page", PAGE_SIZE - 10, 25, true, false},
        {"offset past the page", PAGE_SIZE + 8, 8, true, false},
        {"offset plus size wraps", 512, 0xfffffff0, true, false},
        {"empty", 512, 0, true, false},
        {"longer than a path", 0, ELF_INTERP_MAX + 1, true, false},
    };
    for (const auto& c : cases) {
        Image img;
        memset(img.page, 'x', sizeof img.page);
        Elf32_Phdr ph = {PT_INTERP, c.offset, 0, 0, c.size, c.size, PF_R, 1};
        if (c.nul && c.size != 0 && c.offset + c.size <= PAGE_SIZE) img.page[c.offset + c.size - 1] = '\0';
        const char* name = elf_interp_name(img.page, &ph);
        EXPECT_EQ(name != nullptr, c.ok) << c.what;
        if (name != nullptr) EXPECT_EQ(name, img.page + c.offset) << c.what;
    }
}

TEST_F(Exec, BrandChoice) {
    int saved_fallback = fallback_elf_brand;
    Image img;
    EXPECT_EQ(elf_choose_brand(img.hdr(), nullptr), &oakvale_brand_info) << "by OS ABI";
    img.hdr()->e_ident[EI_OSABI] = 0;
    fallback_elf_brand = 77;
    memcpy(img.hdr()->e_ident + EI_BRAND, "Oakvale", 7);
    EXPECT_EQ(elf_choose_brand(img.hdr(), nullptr), &oakvale_brand_info) << "by the brand name";
    memset(img.hdr()->e_ident + EI_BRAND, 0, 8);
    EXPECT_EQ(elf_choose_brand(img.hdr(), "/usr/libexec/ld-elf.so.1"), &oakvale_brand_info) << "by interpreter";
    EXPECT_EQ(elf_choose_brand(img.hdr(), "/lib/ld.so"), nullptr) << "no match and no fallback brand";
    fallback_elf_brand = ELFOSABI_OAKVALE;
    EXPECT_EQ(elf_choose_brand(img.hdr(), nullptr), &oakvale_brand_info) << "the fallback";
    fallback_elf_brand = saved_fallback;

    brand_info extra[MAX_BRANDS] = {};
    for (int i = 1; i < MAX_BRANDS; i++) EXPECT_EQ(elf_insert_brand_entry(&extra[i]), 0);
    EXPECT_EQ(elf_insert_brand_entry(&extra[0]), -1) << "all eight slots taken";
    EXPECT_EQ(elf_remove_brand_entry(&extra[0]), -1) << "absent";
    for (int i = 1; i < MAX_BRANDS; i++) EXPECT_EQ(elf_remove_brand_entry(&extra[i]), 0);
}

TEST_F(Exec, BrandInUseWhileALiveProcessRunsItsAbi) {
    sysvec other_abi = {};
    brand_info other = {ELFOSABI_OAKVALE + 1, "Other", "", "/lib/ld.so", &other_abi};
    EXPECT_EQ(elf_brand_inuse(&other), 0) << "nobody runs it";
    proc runner{};
    runner.p_sysent = &other_abi;
    allproc.insert_head(&runner);
    EXPECT_EQ(elf_brand_inuse(&other), 1) << "a live process runs it";
    proc_list::remove(&runner);
    EXPECT_EQ(elf_brand_inuse(&other), 0) << "a process gone from the live list does not count";
}

// An execve's string area with the caller's vectors in host memory.
struct Strings {
    std::vector<char> area = std::vector<char>(ARG_MAX);
    image_params imgp = {};
    execve_args uap = {};
    std::vector<uint32_t> argv, envv;
    Strings(std::vector<const char*> args, std::vector<const char*> env) {
        for (const char* a : args) argv.push_back(reinterpret_cast<uint32_t>(a));
        argv.push_back(0);
        for (const char* e : env) envv.push_back(reinterpret_cast<uint32_t>(e));
        envv.push_back(0);
        uap = {reinterpret_cast<uint32_t>("/bin/prog"), reinterpret_cast<uint32_t>(argv.data()),
               reinterpret_cast<uint32_t>(envv.data())};
        imgp.uap = &uap;
        imgp.fname = uap.fname;
        imgp.stringbase = imgp.stringp = area.data();
        imgp.stringspace = ARG_MAX;
    }
    // The strings in the area, each followed by "|"; arguments and environment split by "/".
    std::string text() const {
        std::string s;
        for (const char* p = imgp.stringbase; p < imgp.stringp; p += strlen(p) + 1) {
            if (p == imgp.endargs) s += "/";
            s += p;
            s += "|";
        }
        if (imgp.endargs == imgp.stringp) s += "/";
        return s;
    }
};

TEST_F(Exec, ExtractStrings) {
    Strings s({"prog", "-a", ""}, {"HOME=/", "TERM=vt100"});
    ASSERT_EQ(exec_extract_strings(&s.imgp), 0);
    EXPECT_EQ(s.text(), "prog|-a||/HOME=/|TERM=vt100|");
    EXPECT_EQ(s.imgp.argc, 3);
    EXPECT_EQ(s.imgp.envc, 2);
    EXPECT_EQ(s.imgp.stringspace, int32_t(ARG_MAX - 27));

    Strings none({}, {});
    none.uap.argv = none.uap.envv = 0;
    ASSERT_EQ(exec_extract_strings(&none.imgp), 0);
    EXPECT_EQ(none.imgp.argc + none.imgp.envc, 0);

    Strings tight({"prog", "0123456789"}, {});
    tight.imgp.stringspace = 10;  // "prog" fits, the next does not
    EXPECT_EQ(exec_extract_strings(&tight.imgp), E2BIG);

    Strings bad({"prog", "x"}, {});
    bad.argv[1] = ~0u;
    host::copy_hook = [](const void* from, void*, size_t, bool out) {
        return !out && reinterpret_cast<uintptr_t>(from) == ~0u ? EFAULT : 0;
    };
    EXPECT_EQ(exec_extract_strings(&bad.imgp), EFAULT) << "a pointer of -1";
}

TEST_F(Exec, ShellLines) {
    const struct {
        const char* header;
        int result;
        const char* strings;  // after the caller's arguments {"s", "a", "b"}
        const char* interp;
    } cases[] = {
        {"#!/bin/sh -x\necho", 0, "/bin/sh|-x|/bin/prog|a|b|/", "/bin/sh"},
        {"#! \t/bin/sh\t-e  -u\n", 0, "/bin/sh|-e|-u|/bin/prog|a|b|/", "/bin/sh"},
        {"#!/bin/awk -f # a comment\n", 0, "/bin/awk|-f|/bin/prog|a|b|/", "/bin/awk"},
        {"#!/bin/sh", ENOEXEC, "", ""},  // no end of line within the first 64 bytes
        {"#!\n", ENOEXEC, "", ""},
        {"#!   # only a comment\n", ENOEXEC, "", ""},
        {"#!/bin/sh 0123456789012345678901234567890123456789012345678901234567890123456789", ENOEXEC, "", ""},
        {"#/bin/sh\n", -1, "", ""},
        {"\177ELF", -1, "", ""},
    };
    for (const auto& c : cases) {
        Strings s({"s", "a", "b"}, {});
        char page[PAGE_SIZE] = {};
        memcpy(page, c.header, strlen(c.header));
        s.imgp.image_header = page;
        int r = exec_shell_imgact(&s.imgp);
        EXPECT_EQ(r, c.result) << c.header;
        if (r != 0) continue;
        EXPECT_STREQ(s.imgp.interpreter_name, c.interp) << c.header;
        EXPECT_EQ(s.imgp.interpreted, 1);
        ASSERT_EQ(exec_extract_strings(&s.imgp), 0);
        EXPECT_EQ(s.text(), c.strings) << c.header;
        s.imgp.argc = 0;
        EXPECT_EQ(exec_shell_imgact(&s.imgp), ENOEXEC) << "no nested interpreters";
    }
}

// The top of the user stack, where copyout and suword land during the test.
constexpr uint32_t SHADOW_BASE = USRSTACK - 2 * PAGE_SIZE;
uint8_t shadow[2 * PAGE_SIZE];
int shadow_copy(const void* from, void* to, size_t len, bool out) {
    uintptr_t u = reinterpret_cast<uintptr_t>(out ? to : from);
    if (u < SHADOW_BASE || u + len > USRSTACK) return 0;  // host memory: a plain copy
    uint8_t* s = shadow + (u - SHADOW_BASE);
    memcpy(out ? s : static_cast<uint8_t*>(to), out ? from : s, len);
    return -1;  // done here; the caller's own copy is skipped
}
uint32_t stack_word(uint32_t addr) {
    uint32_t w = 0;
    if (addr < SHADOW_BASE || addr + 4 > USRSTACK) return 0;
    memcpy(&w, shadow + (addr - SHADOW_BASE), 4);
    return w;
}
const char* stack_string(uint32_t addr) {
    if (addr < SHADOW_BASE || addr >= USRSTACK) return "(outside)";
    return reinterpret_cast<const char*>(shadow + (addr - SHADOW_BASE));
}

TEST_F(Exec, StackImage) {
    memset(shadow, 0xa5, sizeof shadow);
    host::copy_hook = shadow_copy;
    Strings s({"prog", "one"}, {"A=1"});
    ASSERT_EQ(exec_extract_strings(&s.imgp), 0);
    proc p = {};
    p.p_sysent = &elf_oakvale_sysvec;
    s.imgp.proc = &p;
    s.imgp.auxargs = static_cast<elf_auxargs*>(malloc(sizeof(elf_auxargs), M_TEMP, M_WAITOK));
    *s.imgp.auxargs = {-1, 0x08048034, 32, 5, PAGE_SIZE, 0, 0, 0x08048100, 0};
    uint32_t* base = exec_copyout_strings(&s.imgp);
    exec_stack_layout l = exec_stack_layout_for(80, 13, 2, 1, true);
    EXPECT_EQ(l.sigcode, PS_STRINGS - 80);
    EXPECT_EQ(l.strings, trunc_page(l.sigcode) - 16) << "13 bytes of strings rounded to 16, below the trampoline's page";
    EXPECT_EQ(reinterpret_cast<uint32_t>(base), l.vector);
    EXPECT_EQ(l.vector, l.strings - AUXARGS_WORDS * 4 - 5 * 4);
    EXPECT_EQ(stack_word(PS_STRINGS), l.vector);
    EXPECT_EQ(stack_word(PS_STRINGS + 4), 2u);
    EXPECT_EQ(stack_word(PS_STRINGS + 8), l.envvector);
    EXPECT_EQ(stack_word(PS_STRINGS + 12), 1u);
    EXPECT_EQ(memcmp(stack_string(l.sigcode), elf_oakvale_sysvec.sv_sigcode, 80), 0) << "the trampoline";
    EXPECT_STREQ(stack_string(stack_word(l.vector)), "prog");
    EXPECT_STREQ(stack_string(stack_word(l.vector + 4)), "one");
    EXPECT_EQ(stack_word(l.vector + 8), 0u);
    EXPECT_STREQ(stack_string(stack_word(l.envvector)), "A=1");
    EXPECT_EQ(stack_word(l.envvector + 4), 0u);

    elf_oakvale_fixup(&base, &s.imgp);
    EXPECT_EQ(s.imgp.auxargs, nullptr) << "the fix-up frees the auxiliary record";
    uint32_t sp = reinterpret_cast<uint32_t>(base);
    EXPECT_EQ(sp, l.vector - 4);
    EXPECT_EQ(stack_word(sp), 2u) << "argc below the vector";
    const uint32_t aux[][2] = {{AT_PHDR, 0x08048034}, {AT_PHENT, 32}, {AT_PHNUM, 5}, {AT_PAGESZ, PAGE_SIZE},
                               {AT_FLAGS, 0},         {AT_ENTRY, 0x08048100}, {AT_BASE, 0}, {AT_NULL, 0}};
    uint32_t at = l.envvector + 8;
    for (const auto& pair : aux) {
        EXPECT_EQ(stack_word(at), pair[0]);
        EXPECT_EQ(stack_word(at + 4), pair[1]) << "aux type " << pair[0];
        at += 8;
    }
    EXPECT_LE(at, l.strings) << "the pairs stay in their room below the strings";
}

int count_calls_a(image_params*) { return -1; }
int count_calls_b(image_params*) { return -1; }

// Whatever the trampoline's and the strings' sizes, the strings end at least the spare bytes
// below the trampoline and off its page, and the vector sits below the strings.
TEST_F(Exec, StackStartsBelowTheTrampolinePage) {
    const struct {
        uint32_t szsigcode, string_bytes;
    } cases[] = {{80, 13}, {80, 0}, {80, 4096}, {0, 9}, {3800, 8}, {4080, 100}};
    for (const auto& c : cases) {
        exec_stack_layout l = exec_stack_layout_for(c.szsigcode, c.string_bytes, 2, 1, true);
        uint32_t end = l.strings + ((c.string_bytes + 3) & ~3u);
        EXPECT_LE(end + SPARE_USRSPACE, l.sigcode) << c.szsigcode << " " << c.string_bytes;
        EXPECT_LE(end, trunc_page(l.sigcode)) << c.szsigcode << " " << c.string_bytes;
        EXPECT_EQ(end % PAGE_SIZE, 0u) << "the strings end at a page boundary: no room lost below it";
        EXPECT_LT(l.vector, l.strings);
    }
}

TEST_F(Exec, ActivatorList) {
    const execsw** saved = execsw_list;
    execsw_list = nullptr;
    const execsw a = {count_calls_a, "a"}, b = {count_calls_b, "b"};
    EXPECT_PANIC((void)exec_unregister(&a), "unregister with no handlers left?");
    ASSERT_EQ(exec_register(&a), 0);
    ASSERT_EQ(exec_register(&b), 0);
    EXPECT_EQ(execsw_list[0], &a);
    EXPECT_EQ(execsw_list[1], &b);
    EXPECT_EQ(execsw_list[2], nullptr);
    EXPECT_EQ(exec_unregister(&a), 0);
    EXPECT_EQ(execsw_list[0], &b);
    EXPECT_EQ(exec_unregister(&a), ENOENT);
    EXPECT_EQ(exec_unregister(&b), 0);
    EXPECT_EQ(execsw_list, nullptr);
    execsw_list = saved;
}

TEST_F(Exec, CoreHeaderAndNotes) {
    proc p = {};
    p.p_pid = 42;
    p.p_sig = 11;
    strlcpy(p.p_comm, "crasher-with-a-long-name", sizeof p.p_comm);
    trapframe f = {};
    f.tf_eip = 0x08048123;
    f.tf_esp = 0xbfbffe00;
    p.p_md_regs = &f;
    auto u = std::make_unique<user>();  // the FPU registers come from its pcb
    p.p_addr = u.get();
    const core_segment segs[] = {{0x08049000, 0x1000, VM_PROT_READ | VM_PROT_WRITE},
                                 {0xbfbfe000, 0x2000, VM_PROT_ALL}};
    uint32_t size = elf_core_header_size(2);
    EXPECT_EQ(size, PAGE_SIZE);
    std::vector<char> buf(size, 'x');
    elf_corehdr(&p, buf.data(), segs, 2);
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(buf.data());
    EXPECT_EQ(memcmp(eh->e_ident, "\177ELF\1\1\1\11", 8), 0);
    EXPECT_EQ(eh->e_type, ET_CORE);
    EXPECT_EQ(eh->e_machine, EM_386);
    EXPECT_EQ(eh->e_phoff, 52u);
    EXPECT_EQ(eh->e_phnum, 3);
    EXPECT_EQ(eh->e_shentsize, 40);
    EXPECT_EQ(eh->e_shnum, 0);
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(buf.data() + 52);
    EXPECT_EQ(ph[0].p_type, PT_NOTE);
    EXPECT_EQ(ph[0].p_offset, 52u + 3 * 32);
    EXPECT_EQ(ph[0].p_filesz, 3 * 20u + 104 + 176 + 108);
    EXPECT_EQ(ph[1].p_type, PT_LOAD);
    EXPECT_EQ(ph[1].p_offset, size);
    EXPECT_EQ(ph[1].p_vaddr, 0x08049000u);
    EXPECT_EQ(ph[1].p_flags, PF_R | PF_W);
    EXPECT_EQ(ph[2].p_offset, size + 0x1000);
    EXPECT_EQ(ph[2].p_filesz, 0x2000u);
    EXPECT_EQ(ph[2].p_memsz, 0x2000u);
    EXPECT_EQ(ph[2].p_flags, PF_R | PF_W | PF_X);
    EXPECT_EQ(ph[2].p_align, PAGE_SIZE);

    // Walk the notes as a reader would.
    const char* n = buf.data() + ph[0].p_offset;
    const uint32_t types[] = {NT_PRSTATUS, NT_FPREGSET, NT_PRPSINFO}, sizes[] = {104, 176, 108};
    for (int i = 0; i < 3; i++) {
        Elf32_Nhdr nh;
        memcpy(&nh, n, sizeof nh);
        EXPECT_EQ(nh.n_namesz, 8u);
        EXPECT_EQ(nh.n_descsz, sizes[i]);
        EXPECT_EQ(nh.n_type, types[i]);
        EXPECT_STREQ(n + 12, "Oakvale");
        const char* desc = n + 20;
        if (types[i] == NT_PRSTATUS) {
            prstatus_t st;
            memcpy(&st, desc, sizeof st);
            EXPECT_EQ(st.pr_version, 1);
            EXPECT_EQ(st.pr_gregsetsz, 76u);
            EXPECT_EQ(st.pr_fpregsetsz, 176u);
            EXPECT_EQ(st.pr_osreldate, 420001);
            EXPECT_EQ(st.pr_cursig, 11);
            EXPECT_EQ(st.pr_pid, 42);
            EXPECT_EQ(st.pr_reg[offsetof(reg, r_eip) / 4], 0x08048123u);
            EXPECT_EQ(st.pr_reg[offsetof(reg, r_esp) / 4], 0xbfbffe00u);
        } else if (types[i] == NT_PRPSINFO) {
            prpsinfo_t ps;
            memcpy(&ps, desc, sizeof ps);
            EXPECT_EQ(ps.pr_psinfosz, 108u);
            EXPECT_STREQ(ps.pr_fname, "crasher-with-a-l") << "the command name, 16 characters";
            EXPECT_STREQ(ps.pr_psargs, "crasher-with-a-l");
        }
        n = desc + sizes[i];
    }
    EXPECT_EQ(n, buf.data() + ph[0].p_offset + ph[0].p_filesz);
    for (const char* z = n; z < buf.data() + size; z++) ASSERT_EQ(*z, 0) << "the header's tail is zero";
}

}  // namespace
}  // namespace rk

namespace rk {
namespace {

struct AoutHdr {
    uint32_t midmag, text, data, bss, syms, entry, trsize, drsize;
};

TEST_F(Exec, AoutHeaderChecks) {
    constexpr uint32_t QMAGIC_386 = 0x008600cc, ZMAGIC_386 = 0x0086010b, MB = 1024 * 1024;
    const struct {
        const char* what;
        AoutHdr h;
        uint64_t file_size;
        int result;
        uint32_t ps_strings;
    } cases[] = {
        {"other machine", {0x009900cc, 0x1000, 0x1000, 0, 0, 0x1000, 0, 0}, 0x3000, -1, 0},
        {"unknown magic", {0x00860107, 0x1000, 0x1000, 0, 0, 0x1000, 0, 0}, 0x3000, -1, 0},
        {"entry below the text", {QMAGIC_386, 0x1000, 0x1000, 0, 0, 0xfff, 0, 0}, 0x3000, -1, 0},
        {"entry past the text", {QMAGIC_386, 0x1000, 0x1000, 0, 0, 0x2000, 0, 0}, 0x3000, -1, 0},
        {"text not whole pages", {QMAGIC_386, 0x1001, 0x1000, 0, 0, 0x1000, 0, 0}, 0x3000, -1, 0},
        {"data not whole pages", {ZMAGIC_386, 0x1000, 0x10, 0, 0, 0x10, 0, 0}, 0x3000, -1, 0},
        {"text and data beyond the file", {QMAGIC_386, 0x1000, 0x2000, 0, 0, 0x1000, 0, 0}, 0x2fff, EFAULT, 0},
        {"sizes that wrap", {QMAGIC_386, 0xfffff000, 0x2000, 0, 0, 0x1000, 0, 0}, 0x3000, EFAULT, 0},
        {"text over 128 MB", {ZMAGIC_386, 129 * MB, 0x1000, 0, 0, 0x10, 0, 0}, 130 * MB, ENOMEM, 0},
        {"machine id 0: the strings record is handed over", {0x000000cc, 0x1000, 0x1000, 0, 0, 0x1000, 0, 0}, 0,
         EFAULT, PS_STRINGS},
        {"network byte order", {0xcc008600, 0x1000, 0x1000, 0, 0, 0x1000, 0, 0}, 0, EFAULT, 0},
    };
    for (const auto& c : cases) {
        char page[PAGE_SIZE] = {};
        memcpy(page, &c.h, sizeof c.h);
        vattr attr = {};
        attr.va_size = c.file_size;
        image_params imgp = {};
        imgp.image_header = page;
        imgp.attr = &attr;
        EXPECT_EQ(exec_aout_imgact(&imgp), c.result) << c.what;
        EXPECT_EQ(imgp.ps_strings, c.ps_strings) << c.what;
    }
}

// Data plus bss is held to the caller's soft data limit, not to the hard one.
TEST_F(Exec, AoutDataAndBssWithinTheDataLimit) {
    constexpr uint32_t QMAGIC_386 = 0x008600cc;
    proc_limits lim = {};
    lim.pl_rlimit[RLIMIT_DATA] = {0x2fff, 0x100000};
    proc p = {};
    p.p_limit = &lim;
    const AoutHdr h = {QMAGIC_386, 0x1000, 0x2000, 0x1000, 0, 0x1000, 0, 0};
    char page[PAGE_SIZE] = {};
    memcpy(page, &h, sizeof h);
    vattr attr = {};
    attr.va_size = 0x3000;
    image_params imgp = {};
    imgp.image_header = page;
    imgp.attr = &attr;
    imgp.proc = &p;
    EXPECT_EQ(exec_aout_imgact(&imgp), ENOMEM);
}

TEST_F(Exec, SetIdImages) {
    const struct {
        const char* what;
        uint32_t mode, mntflag, pflag;
        uid_t euid_after;
        bool setid;
    } cases[] = {
        {"set-user-id: the owner's identity", 04555, 0, 0, 100, true},
        {"plain program: unchanged", 0555, 0, 0, 5, false},
        {"file system without set-id rights", 04555, MNT_NOSUID, 0, 5, false},
        {"traced process: no new identity", 04555, 0, P_TRACED, 5, false},
    };
    for (const auto& c : cases) {
        cred* cr = crget();
        cr->cr_uid = 5;
        cr->cr_ngroups = 1;
        cr->cr_groups[0] = 7;
        proc_cred pc = {cr, 5, 5, 7, 7, 1, nullptr};
        proc p = {};
        p.p_cred = &pc;
        p.p_flag = c.pflag;
        vattr attr = {};
        attr.va_mode = c.mode;
        attr.va_uid = 100;
        attr.va_gid = 7;
        ASSERT_EQ(exec_setid(&p, &attr, c.mntflag), 0) << c.what;
        EXPECT_EQ(pc.pc_ucred->cr_uid, c.euid_after) << c.what;
        EXPECT_EQ(pc.p_svuid, c.euid_after) << c.what << ": the saved uid follows";
        EXPECT_EQ((p.p_flag & P_SETID) != 0, c.setid) << c.what;
        EXPECT_EQ(pc.p_ruid, 5u) << c.what;
        crfree(pc.pc_ucred);
    }
}

}  // namespace
}  // namespace rk
