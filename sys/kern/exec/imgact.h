// Program execution: the state of one execve, the activator list and the steps the image
// activators share. Runs in the executing process, which may sleep throughout.
#pragma once

#include "kern/resource/resourcevar.h"  // USRSTACK, MAXSSIZ

#include "kern/syscall/sysargs.h"
#include "kern/types.h"
#include "vfs/vnode/vnode.h"
#include "vm/vm.h"

namespace rk {

struct proc;
struct sysvec;
struct vmspace;

constexpr uint32_t ARG_MAX = 65536;  // argument and environment strings together
constexpr uint32_t EXEC_AREA_SIZE = ARG_MAX + PAGE_SIZE;  // the strings, then the header page
constexpr uint32_t PS_STRINGS = USRSTACK - 16;
constexpr uint32_t SPARE_USRSPACE = 256;
constexpr uint32_t AUXARGS_WORDS = 30;  // room reserved below the strings for ELF aux pairs
constexpr size_t MAXSHELLCMDLEN = 64;
constexpr uint32_t USRSTACK_BOTTOM = 0xbbc00000;  // lowest address of the grow-down stack
constexpr uint32_t SSIZ_PAGES = 32;

// The process-strings record a program reads at PS_STRINGS.
struct ps_strings {
    uint32_t ps_argvstr;
    int32_t ps_nargvstr;
    uint32_t ps_envstr;
    int32_t ps_nenvstr;
};
static_assert(sizeof(ps_strings) == 16);

// ELF auxiliary arguments, handed from the activator to the stack fix-up.
struct elf_auxargs {
    int32_t execfd;
    uint32_t phdr, phent, phnum, pagesz, base, flags, entry, trace;
};
static_assert(sizeof(elf_auxargs) == 36);

struct image_params {
    proc* proc;
    execve_args* uap;
    vnode* vp;
    vattr* attr;
    const char* image_header;  // the file's first page
    char* stringbase;
    char* stringp;
    char* endargs;
    int32_t stringspace;
    int32_t argc, envc;
    uint32_t argv0;  // user address replacing argument zero ("#!")
    uint32_t entry_addr;
    uint8_t vmspace_destroyed;
    uint8_t interpreted;
    char interpreter_name[MAXSHELLCMDLEN];
    elf_auxargs* auxargs;
    bool firstpage_mapped;
    uint32_t fname;
    uint32_t ps_strings;
};

// An activator: 0 accepted and loaded, -1 not its format, else an error number.
using imgact_t = int(image_params* imgp);
struct execsw {
    imgact_t* ex_imgact;
    const char* ex_name;
};
extern const execsw** execsw_list;

[[nodiscard]] int exec_register(const execsw* ex);
[[nodiscard]] int exec_unregister(const execsw* ex);

[[nodiscard]] int exec_extract_strings(image_params* imgp);
[[nodiscard]] int exec_new_vmspace(image_params* imgp);
[[nodiscard]] int exec_map_first_page(image_params* imgp);
void exec_unmap_first_page(image_params* imgp);
// The stack base: where the argument vector starts.
uint32_t* exec_copyout_strings(image_params* imgp);
[[nodiscard]] int exec_check_permissions(image_params* imgp);
// Copies one string into the string area; ENAMETOOLONG from the copy becomes E2BIG.
[[nodiscard]] int exec_add_string(image_params* imgp, const char* s, uio_seg seg);

// Where exec_copyout_strings puts things, from the sizes alone.
struct exec_stack_layout {
    uint32_t sigcode;    // the trampoline's address
    uint32_t strings;    // destination of the argument and environment strings
    uint32_t vector;     // the argument vector: the stack base
    uint32_t envvector;  // the environment vector
};
exec_stack_layout exec_stack_layout_for(uint32_t szsigcode, uint32_t string_bytes, int argc, int envc,
                                        bool auxargs);

// Places a segment of the image: memsz bytes at vaddr, the first filesz from the file at
// offset (congruent to vaddr modulo the page), the rest zero; then gives it prot.
[[nodiscard]] int exec_map_segment(proc* p, vmspace* vm, vnode* vp, uint32_t offset, uint32_t vaddr,
                                   uint32_t memsz, uint32_t filesz, vm_prot_t prot);
// The soft limit of the data segment in bytes.
int64_t exec_data_limit(proc* p);

int exec_shell_imgact(image_params* imgp);
int exec_elf_imgact(image_params* imgp);
int exec_aout_imgact(image_params* imgp);

// Process 1's way into user mode: executes the first program of init_path that exists.
void start_init(void*);

// Set-user-id and set-group-id of the image (0, or the error that aborts the execution);
// the saved ids become the effective ones.
[[nodiscard]] int exec_setid(proc* p, const vattr* attr, uint32_t mntflag);

// Of the descriptor table: before a set-id image, opens the standard three when missing.
[[nodiscard]] int fdcheckstd(proc* p);

}  // namespace rk
