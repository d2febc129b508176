// The activator list: a null-terminated array replaced whole on every change, so a scan in
// progress keeps the array it started with. Changed only at start-up and module events.
#include "kern/errno.h"
#include "kern/exec/imgact.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

const execsw** execsw_list;

namespace {

int list_length() {
    int n = 0;
    if (execsw_list != nullptr)
        while (execsw_list[n] != nullptr) n++;
    return n;
}

}  // namespace

int exec_register(const execsw* ex) {
    int n = list_length();
    auto* nl = static_cast<const execsw**>(malloc((n + 2) * sizeof(execsw*), M_TEMP, M_NOWAIT));
    if (nl == nullptr) return ENOMEM;
    for (int i = 0; i < n; i++) nl[i] = execsw_list[i];
    nl[n] = ex;
    nl[n + 1] = nullptr;
    if (execsw_list != nullptr) free(execsw_list, M_TEMP);
    execsw_list = nl;
    return 0;
}

int exec_unregister(const execsw* ex) {
    if (execsw_list == nullptr) panic("unregister with no handlers left?\n");
    int n = list_length(), at = -1;
    for (int i = 0; i < n; i++)
        if (execsw_list[i] == ex) at = i;
    if (at < 0) return ENOENT;
    const execsw** nl = nullptr;
    if (n > 1) {
        nl = static_cast<const execsw**>(malloc(n * sizeof(execsw*), M_TEMP, M_NOWAIT));
        if (nl == nullptr) return ENOMEM;
        for (int i = 0, j = 0; i < n; i++)
            if (i != at) nl[j++] = execsw_list[i];
        nl[n - 1] = nullptr;
    }
    free(execsw_list, M_TEMP);
    execsw_list = nl;
    return 0;
}

// The activators' module events (the module layer calls them; until it exists, start-up does).
enum : int { MOD_LOAD = 0, MOD_UNLOAD = 1 };

namespace {

const execsw aout_execsw = {exec_aout_imgact, "a.out"};
const execsw elf_execsw = {exec_elf_imgact, "ELF"};
const execsw shell_execsw = {exec_shell_imgact, "#!"};

struct exec_module {
    const execsw* sw;
    const char* load_failed;
    const char* unload_failed;
};

int exec_modevent(const exec_module* m, int what) {
    if (what == MOD_LOAD && exec_register(m->sw) != 0) {
        printf("%s", m->load_failed);
        return 1;
    }
    if (what == MOD_UNLOAD && exec_unregister(m->sw) != 0) {
        printf("%s", m->unload_failed);
        return 1;
    }
    return 0;
}

const exec_module aout_mod = {&aout_execsw, "aoutregister failed\n", "aout unregister failed\n"};
const exec_module elf_mod = {&elf_execsw, "elfregister failed\n", "elf unregister failed\n"};
const exec_module shell_mod = {&shell_execsw, "shellregister failed\n", "shell unregister failed\n"};

}  // namespace

int aout_modevent(void*, int what, void*) { return exec_modevent(&aout_mod, what); }
int elf_modevent(void*, int what, void*) { return exec_modevent(&elf_mod, what); }
int shell_modevent(void*, int what, void*) { return exec_modevent(&shell_mod, what); }

namespace {
void load_aout(void*) { (void)aout_modevent(nullptr, MOD_LOAD, nullptr); }
void load_elf(void*) { (void)elf_modevent(nullptr, MOD_LOAD, nullptr); }
void load_shell(void*) { (void)shell_modevent(nullptr, MOD_LOAD, nullptr); }
}  // namespace

SYSINIT(aout_mod, STARTUP_EXEC, STARTUP_ORDER_FIRST, load_aout, nullptr);
SYSINIT(elf_mod, STARTUP_EXEC, STARTUP_ORDER_SECOND, load_elf, nullptr);
SYSINIT(shell_mod, STARTUP_EXEC, STARTUP_ORDER_THIRD, load_shell, nullptr);

}  // namespace rk
