// The boot-time configuration editor's command line: a table built from the hints, edited by
// commands from the preloaded script and then the console, every change written back as hints.
#include "i386/userconfig/userconfig.h"

#include "dev/bus/hints.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/linker_preload.h"
#include "kern/shutdown/shutdown.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "tty/cons.h"

namespace rk {

uc_devlist_rec* uc_devlist;
uc_device* uc_devtab;

namespace {

constexpr int LINE_MAX_CHARS = 80;
constexpr int LIST_PAGE = 23;

// Script bytes first, then the console.
const char* script;
size_t script_left;
bool script_mode;
bool banner_shown;

}  // namespace

int uc_getc() {
    if (script_left > 0) {
        script_left--;
        return static_cast<unsigned char>(*script++);
    }
    script_mode = false;
    // Without the configuration flag nobody is at the console to finish a script's last line.
    if (!(boothowto & RB_CONFIG)) return -1;
    return cngetc();
}

namespace {

char* copy_name(const char* name) {
    size_t len = strlen(name);
    auto* p = static_cast<char*>(malloc(len + 1, M_DEVL, M_WAITOK));
    memcpy(p, name, len + 1);
    return p;
}

int hint_or(const char* name, int unit, const char* key, int deflt) {
    int v = deflt;
    (void)resource_int_value(name, unit, key, &v);
    return v;
}

void load_devtab() {
    int n = resource_count(), count = 0;
    for (int i = 0; i < n; i++)
        if (resource_query_unit(i) >= 0) count++;
    uc_devtab = static_cast<uc_device*>(malloc((count + 1) * sizeof(uc_device), M_DEVL, M_WAITOK | M_ZERO));
    int dt = 0;
    for (int i = 0; i < n; i++) {
        int unit = resource_query_unit(i);
        if (unit < 0) continue;
        const char* name = resource_query_name(i);
        uc_device& d = uc_devtab[dt];
        d.id = static_cast<uint32_t>(dt + 1);
        d.name = copy_name(name);
        d.iobase = static_cast<uint32_t>(hint_or(name, unit, "port", 0));
        int irq = hint_or(name, unit, "irq", 0);
        d.irq = irq >= 0 && irq < 32 ? 1u << irq : 0;
        // An absent DRQ stays absent when written back: 0 is a real channel.
        d.drq = hint_or(name, unit, "drq", -1);
        d.maddr = static_cast<uint32_t>(hint_or(name, unit, "maddr", 0));
        d.msize = hint_or(name, unit, "msize", 0);
        d.unit = unit;
        d.flags = static_cast<uint32_t>(hint_or(name, unit, "flags", 0));
        d.enabled = hint_or(name, unit, "disabled", 0) == 0;
        dt++;
    }
}

void free_devtab() {
    for (uc_device* d = uc_devtab; d->id != 0; d++) free(d->name, M_DEVL);
    free(uc_devtab, M_DEVL);
    uc_devtab = nullptr;
}

}  // namespace

int irq_number(uint32_t mask) {
    for (int i = 0; i < 32; i++)
        if (mask & (1u << i)) return i;
    return -1;
}

void save_dev(const uc_device* d) {
    uc_devlist_rec* r = uc_devlist;
    while (r != nullptr && r->dev.id != d->id) r = r->next;
    if (r == nullptr) {
        r = static_cast<uc_devlist_rec*>(malloc(sizeof *r, M_DEVL, M_WAITOK));
        r->next = uc_devlist;
        uc_devlist = r;
    } else {
        free(r->dev.name, M_DEVL);
    }
    r->dev = *d;
    r->dev.name = copy_name(d->name);
    struct {
        const char* key;
        int value;
    } const hints[] = {
        {"port", static_cast<int>(d->iobase)}, {"irq", irq_number(d->irq)},       {"drq", d->drq},
        {"maddr", static_cast<int>(d->maddr)}, {"msize", d->msize},               {"flags", static_cast<int>(d->flags)},
        {"disabled", !d->enabled},
    };
    for (const auto& h : hints)
        if (resource_set_int(d->name, d->unit, h.key, h.value) != 0)
            printf("Cannot record %s for %s%d\n", h.key, d->name, d->unit);
}

namespace {

// Reads a line of at most `size` - 1 characters; false at end of input with nothing read.
bool cngets(char* buf, int size) {
    int len = 0;
    for (;;) {
        int c = uc_getc();
        if (c == -1) {
            buf[len] = '\0';
            return len > 0;
        }
        switch (c) {
        case '\r':
        case '\n':
            cnputc('\n');
            buf[len] = '\0';
            return true;
        case '\b':
        case 0x7f:
            if (len > 0) {
                len--;
                printf("\b \b");
            }
            break;
        case 0x15:  // ^U
        case 0x18:  // ^X
            while (len > 0) {
                len--;
                printf("\b \b");
            }
            break;
        default:
            // Control characters and anything past the end are dropped, not echoed.
            if ((c < ' ' && c != '\t') || c > 0x7e || len >= size - 1) break;
            buf[len++] = static_cast<char>(c);
            cnputc(c);
        }
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char* next_word(char*& p) {
    while (is_blank(*p)) p++;
    if (*p == '\0') return nullptr;
    char* w = p;
    while (*p != '\0' && !is_blank(*p)) p++;
    if (*p != '\0') *p++ = '\0';
    return w;
}

uc_device* find_device(const char* name, int unit) {
    for (uc_device* d = uc_devtab; d->id != 0; d++)
        if (d->unit == unit && strcmp(d->name, name) == 0) return d;
    return nullptr;
}

enum arg_kind { ARG_NONE, ARG_DEV, ARG_NUM, ARG_ADDR };

struct cmd_args {
    uc_device* dev;
    uint32_t num;
};

// Reads the arguments `kinds` asks for after the command word; false (message printed) when
// one is bad or words are left over.
bool parse_args(char* p, const arg_kind* kinds, cmd_args* a) {
    for (; *kinds != ARG_NONE; kinds++) {
        char* w = next_word(p);
        if (w == nullptr) return false;
        if (*kinds == ARG_DEV) {
            size_t len = strlen(w), n = len;
            while (n > 0 && w[n - 1] >= '0' && w[n - 1] <= '9') n--;
            if (n == len || n == 0 || len - n > 9) {
                printf("Invalid device number\n");
                return false;
            }
            int unit = 0;
            for (size_t i = n; i < len; i++) unit = unit * 10 + (w[i] - '0');
            w[n] = '\0';
            a->dev = find_device(w, unit);
            if (a->dev == nullptr) {
                printf("No such device: %s%d\n", w, unit);
                return false;
            }
        } else if (int v; hint_number(w, &v)) {
            a->num = static_cast<uint32_t>(v);
        } else {
            printf(*kinds == ARG_NUM ? "Invalid numeric argument\n" : "Invalid address argument\n");
            return false;
        }
    }
    while (is_blank(*p)) p++;
    if (*p != '\0') {
        printf("Extra arg(s): %s\n", p);
        return false;
    }
    return true;
}

int set_port(cmd_args* a) {
    a->dev->iobase = a->num;
    save_dev(a->dev);
    return 0;
}

int set_drq(cmd_args* a) {
    a->dev->drq = a->num < 0x8000 ? static_cast<int32_t>(a->num) : -1;
    save_dev(a->dev);
    return 0;
}

int set_maddr(cmd_args* a) {
    a->dev->maddr = a->num;
    save_dev(a->dev);
    return 0;
}

int set_msize(cmd_args* a) {
    a->dev->msize = static_cast<int32_t>(a->num);
    save_dev(a->dev);
    return 0;
}

int set_flags(cmd_args* a) {
    a->dev->flags = a->num;
    save_dev(a->dev);
    return 0;
}

int set_irq(cmd_args* a) {
    uint32_t irq = a->num;
    if (irq == 2) {
        printf("Warning: Remapping IRQ 2 to IRQ 9\n");
        irq = 9;
    } else if (irq > 15 && irq != 0xffffffffu) {
        // Compared unsigned, so -5 is refused as well as 16.
        printf("An IRQ > 15 would be invalid.\n");
        return 0;
    }
    a->dev->irq = irq == 0xffffffffu ? 0 : 1u << irq;
    save_dev(a->dev);
    return 0;
}

int set_enabled(uc_device* d, int on) {
    d->enabled = on;
    save_dev(d);
    return 0;
}
int enable_dev(cmd_args* a) { return set_enabled(a->dev, 1); }
int disable_dev(cmd_args* a) { return set_enabled(a->dev, 0); }

int quitfunc(cmd_args*) {
    // A script's quit leaves the operator who asked for the editor at the prompt.
    return script_mode && (boothowto & RB_CONFIG) ? 0 : 1;
}

int resetfunc(cmd_args*) { cpu_reset(); }

int visualfunc(cmd_args*) {
    visuserconfig();
    return 1;
}

int helpfunc(cmd_args*) {
    printf("Command\t\t\tDescription\n-------\t\t\t-----------\nls\t\t\tList currently configured devices\n"
           "port <devname> <addr>\tSet device port (i/o address)\nirq <devname> <number>\tSet device irq\n"
           "drq <devname> <number>\tSet device drq\niomem <devname> <addr>\tSet device maddr (memory address)\n"
           "iosize <devname> <size>\tSet device memory size\nflags <devname> <mask>\tSet device flags\n"
           "enable <devname>\tEnable device\ndisable <devname>\tDisable device (will not be probed)\n");
    printf("quit\t\t\tExit this configuration utility\nreset\t\t\tReset CPU\n");
    printf("visual\t\t\tGo to fullscreen mode.\n");
    printf("help\t\t\tThis message\n\nCommands may be abbreviated to a unique prefix\n");
    return 0;
}

// True when the listing should stop.
bool more_prompt() {
    printf("<More> ");
    if (script_mode) return false;
    int c = uc_getc();
    if (c == 'q') {
        printf("quit\n");
        return true;
    }
    printf("\n");
    return false;
}

int lsdevtab(cmd_args*) {
    int lines = 1;
    printf("Device   port       irq   drq   iomem   iosize   unit  flags      enab\n");
    for (uc_device* d = uc_devtab; d->id != 0; d++) {
        if (lines++ == LIST_PAGE) {
            lines = 1;
            if (more_prompt()) return 0;
        }
        char dname[24];
        snprintf(dname, sizeof dname, "%s%d", d->name, d->unit);
        printf("%-9.9s%-#11x%-6d%-6d%-8p%-9d%-6d%-#11x%-5s\n", dname, d->iobase, irq_number(d->irq), d->drq,
               reinterpret_cast<void*>(static_cast<uintptr_t>(d->maddr)), d->msize, d->unit, d->flags,
               d->enabled ? "Yes" : "No");
    }
    return 0;
}

struct cmd {
    const char* name;
    int (*handler)(cmd_args*);
    arg_kind args[3];
};

// Searched in order; a word matches the first entry whose name is a prefix of it.
const cmd CmdList[] = {
    {"?", helpfunc, {ARG_NONE}},
    {"di", disable_dev, {ARG_DEV, ARG_NONE}},
    {"dr", set_drq, {ARG_DEV, ARG_NUM, ARG_NONE}},
    {"en", enable_dev, {ARG_DEV, ARG_NONE}},
    {"ex", quitfunc, {ARG_NONE}},
    {"f", set_flags, {ARG_DEV, ARG_NUM, ARG_NONE}},
    {"h", helpfunc, {ARG_NONE}},
    {"iom", set_maddr, {ARG_DEV, ARG_ADDR, ARG_NONE}},
    {"ios", set_msize, {ARG_DEV, ARG_NUM, ARG_NONE}},
    {"ir", set_irq, {ARG_DEV, ARG_NUM, ARG_NONE}},
    {"l", lsdevtab, {ARG_NONE}},
    {"po", set_port, {ARG_DEV, ARG_NUM, ARG_NONE}},
    {"res", resetfunc, {ARG_NONE}},
    {"q", quitfunc, {ARG_NONE}},
    {"v", visualfunc, {ARG_NONE}},
};

const cmd* find_cmd(const char* word) {
    for (const cmd& c : CmdList)
        if (strncmp(c.name, word, strlen(c.name)) == 0) return &c;
    return nullptr;
}

// Non-zero ends the editor.
int run_line(char* line) {
    char* p = line;
    char* word = next_word(p);
    if (word == nullptr) return 0;
    const cmd* c = find_cmd(word);
    cmd_args a{};
    if (c == nullptr || !parse_args(p, c->args, &a)) {
        printf("Invalid command or syntax.  Type `?' for help.\n");
        return 0;
    }
    return c->handler(&a);
}

void find_script() {
    script = nullptr;
    script_left = 0;
    script_mode = false;
    caddr_t mod = preload_search_by_type("userconfig_script");
    if (mod == nullptr) return;
    caddr_t addr = preload_search_info(mod, MODINFO_ADDR), size = preload_search_info(mod, MODINFO_SIZE);
    if (addr == nullptr || size == nullptr) return;
    const char* start = *reinterpret_cast<const char**>(addr);
    size_t len = *reinterpret_cast<const uint32_t*>(size);
    if (start == nullptr || len == 0) return;
    script = start;
    script_left = len;
    script_mode = true;
}

}  // namespace

void userconfig() {
    load_devtab();
    find_script();
    banner_shown = false;
    char line[LINE_MAX_CHARS + 1];
    for (;;) {
        if (script_left == 0 && !(boothowto & RB_CONFIG)) break;
        if (script_left == 0 && !banner_shown) {
            banner_shown = true;
            printf("Oakvale Kernel Configuration Utility - Version 1.2\n"
                   " Type \"help\" for help or \"visual\" to go to the visual\n"
                   " configuration interface (requires MGA/VGA display or\n"
                   " serial terminal capable of displaying ANSI graphics).\n");
        }
        printf("config> ");
        // Nobody can answer at the console (absent or muted): leave rather than spin.
        if (!cngets(line, sizeof line)) break;
        if (run_line(line) != 0) break;
    }
    free_devtab();
}

int sysctl_machdep_uc_devlist(SYSCTL_HANDLER_ARGS) {
    (void)oidp;
    (void)arg1;
    (void)arg2;
    for (uc_devlist_rec* r = uc_devlist; r != nullptr; r = r->next) {
        // The two pointers mean nothing outside the kernel and would tell where it lies.
        uc_devlist_export e{};
        const uc_device& d = r->dev;
        e.id = d.id;
        e.iobase = d.iobase;
        e.irq = d.irq;
        e.drq = static_cast<uint32_t>(d.drq);
        e.maddr = d.maddr;
        e.msize = static_cast<uint32_t>(d.msize);
        e.unit = static_cast<uint32_t>(d.unit);
        e.flags = d.flags;
        e.enabled = static_cast<uint32_t>(d.enabled);
        strncpy(e.name8, d.name, sizeof e.name8);
        if (int error = SYSCTL_OUT(req, &e, sizeof e); error != 0) return error;
    }
    return 0;
}

SYSCTL_PROC(_machdep, OID_AUTO, uc_devlist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_machdep_uc_devlist,
            "S,uc_devlist");

}  // namespace rk
