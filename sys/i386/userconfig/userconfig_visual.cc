// The configuration editor's full-screen mode on an 80x25 ANSI console: an active and an
// inactive list of devices grouped under class headers, a parameter editor, and a save prompt
// that writes the changed devices back as the command line does. Every wait is for one key;
// end of input leaves whatever is waiting, so the editor ends without saving.
#include "i386/userconfig/userconfig.h"
#include "i386/userconfig/userconfig_screen.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "tty/cons.h"

namespace rk {

namespace {

enum entry_kind : int { ENTRY_DEVICE = 0, ENTRY_EXPANDED = 1, ENTRY_COLLAPSED = 2 };

// One line of a list: a device or a class header.
struct uc_entry {
    char desc[80];
    uint32_t attrib;
    int devclass;
    char dev[16];
    uint32_t iobase;
    int irq;  // -1 for none
    int drq;
    uint32_t maddr;
    int msize;
    int unit;
    uint32_t flags;
    bool conflict;
    int kind;
    bool changed;
    uc_device* tab;
    uc_entry* next;
    uc_entry* prev;
};

struct uc_list {
    uc_entry* head;
    uc_entry* sel;
    int top;  // index of the first line shown among the visible lines
    int first_row, rows;
    bool active;
};

const struct {
    int devclass;
    const char* name;
} devclass_names[] = {
    {UC_STORAGE, "Storage :        "}, {UC_NETWORK, "Network :        "}, {UC_COMMS, "Communications : "},
    {UC_INPUT, "Input :          "},   {UC_MULTIMEDIA, "Multimedia :     "}, {UC_MISC, "Miscellaneous :  "},
};

constexpr int ACTIVE_ROW = 1, ACTIVE_ROWS = 8, INACTIVE_ROW = 10, INACTIVE_ROWS = 7;
constexpr int PARAM_ROW = 18, HELP_ROW = 22, KEYS_ROW = 23;
constexpr int DESC_WIDTH = 60, CONF_WIDTH = 6, NAME_WIDTH = 8, IRQ_WIDTH = 4, PORT_WIDTH = 7;

uc_list lists[2];
int conflicts;

uc_entry* new_entry() {
    return static_cast<uc_entry*>(malloc(sizeof(uc_entry), M_DEVL, M_WAITOK | M_ZERO));
}

void copy_text(char* to, size_t size, const char* from) {
    size_t i = 0;
    for (; i + 1 < size && from[i] != '\0'; i++) to[i] = from[i];
    to[i] = '\0';
}

bool is_header(const uc_entry* e) { return e->kind != ENTRY_DEVICE; }

uc_entry* header_of(uc_entry* e) {
    while (!is_header(e)) e = e->prev;
    return e;
}

bool visible(uc_entry* e) { return is_header(e) || header_of(e)->kind == ENTRY_EXPANDED; }

// Devices sort by class, then name, then unit; a class's devices follow its header.
bool sorts_before(const uc_entry* a, const uc_entry* b) {
    int c = strcmp(a->dev, b->dev);
    return c < 0 || (c == 0 && a->unit < b->unit);
}

void insert_sorted(uc_list* l, uc_entry* e) {
    uc_entry* h = l->head;
    while (h->devclass != e->devclass) h = h->next;
    uc_entry* after = h;
    while (after->next != nullptr && !is_header(after->next) && sorts_before(after->next, e)) after = after->next;
    e->prev = after;
    e->next = after->next;
    if (after->next != nullptr) after->next->prev = e;
    after->next = e;
}

void unlink(uc_entry* e) {
    // A device always has its header before it, so prev is never null here.
    e->prev->next = e->next;
    if (e->next != nullptr) e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}

const uc_devinfo* find_info(const char* name) {
    for (const uc_devinfo* i = device_info; i->dev[0] != '\0'; i++)
        if (strcmp(i->dev, name) == 0) return i;
    return nullptr;
}

uc_entry* device_entry(uc_device* d, const uc_devinfo* info) {
    uc_entry* e = new_entry();
    copy_text(e->desc, sizeof e->desc, info != nullptr ? info->desc : "Unknown device");
    e->attrib = info != nullptr ? info->attrib : 0;
    e->devclass = info != nullptr ? info->devclass : UC_MISC;
    copy_text(e->dev, sizeof e->dev, d->name);
    e->iobase = d->iobase;
    e->irq = irq_number(d->irq);
    e->drq = d->drq;
    e->maddr = d->maddr;
    e->msize = d->msize;
    e->unit = d->unit;
    e->flags = d->flags;
    e->kind = ENTRY_DEVICE;
    e->tab = d;
    return e;
}

void build_lists() {
    for (int li = 0; li < 2; li++) {
        uc_list& l = lists[li];
        l = {};
        l.active = li == 0;
        l.first_row = l.active ? ACTIVE_ROW : INACTIVE_ROW;
        l.rows = l.active ? ACTIVE_ROWS : INACTIVE_ROWS;
        uc_entry* last = nullptr;
        for (const auto& c : devclass_names) {
            uc_entry* h = new_entry();
            copy_text(h->desc, sizeof h->desc, c.name);
            h->devclass = c.devclass;
            h->kind = ENTRY_COLLAPSED;
            h->prev = last;
            if (last != nullptr) last->next = h;
            else l.head = h;
            last = h;
        }
        l.sel = l.head;
    }
    for (uc_device* d = uc_devtab; d->id != 0; d++) {
        const uc_devinfo* info = find_info(d->name);
        if (info != nullptr && (info->attrib & UC_HIDDEN)) continue;
        insert_sorted(&lists[d->enabled ? 0 : 1], device_entry(d, info));
    }
}

void free_lists() {
    for (uc_list& l : lists) {
        while (l.head != nullptr) {
            uc_entry* e = l.head;
            l.head = e->next;
            free(e, M_DEVL);
        }
    }
}

bool mem_overlap(const uc_entry* a, const uc_entry* b) {
    if (a->maddr == 0 || b->maddr == 0) return false;
    uint64_t alen = a->msize > 0 ? static_cast<uint32_t>(a->msize) : 1;
    uint64_t blen = b->msize > 0 ? static_cast<uint32_t>(b->msize) : 1;
    return a->maddr < b->maddr + blen && b->maddr < a->maddr + alen;
}

bool clash(const uc_entry* a, const uc_entry* b) {
    return (a->iobase > 0 && a->iobase == b->iobase) || (a->irq > 0 && a->irq == b->irq) ||
           (a->drq > 0 && a->drq == b->drq) || mem_overlap(a, b);
}

// Flags every active device that clashes with another and counts them.
void count_conflicts() {
    conflicts = 0;
    for (uc_list& l : lists)
        for (uc_entry* e = l.head; e != nullptr; e = e->next) e->conflict = false;
    for (uc_entry* a = lists[0].head; a != nullptr; a = a->next) {
        if (is_header(a)) continue;
        for (uc_entry* b = lists[0].head; b != nullptr && !a->conflict; b = b->next)
            if (b != a && !is_header(b) && clash(a, b)) a->conflict = true;
        if (a->conflict) conflicts++;
    }
}

int visible_index(uc_list* l, uc_entry* target) {
    int n = 0;
    for (uc_entry* e = l->head; e != target; e = e->next)
        if (visible(e)) n++;
    return n;
}

uc_entry* step(uc_entry* e, bool down) {
    for (uc_entry* p = down ? e->next : e->prev; p != nullptr; p = down ? p->next : p->prev)
        if (visible(p)) return p;
    return e;
}

// Keeps the selection on a visible line and that line inside the window.
void fix_window(uc_list* l) {
    if (!visible(l->sel)) l->sel = header_of(l->sel);
    int total = visible_index(l, nullptr), at = visible_index(l, l->sel);
    if (at < l->top) l->top = at;
    if (at >= l->top + l->rows) l->top = at - l->rows + 1;
    int max_top = total > l->rows ? total - l->rows : 0;
    if (l->top > max_top) l->top = max_top;
}

// --- Drawing ---

void draw_line(const uc_list* l, uc_entry* e, int row, bool selected) {
    scr_move(row, 0);
    if (selected) scr_markup("!i");
    int used = 0;
    if (is_header(e)) {
        used += scr_text(e->desc, 79);
        if (e->kind == ENTRY_COLLAPSED && e->next != nullptr && !is_header(e->next)) used += scr_text("  (Collapsed)", 20);
    } else {
        used += scr_text(" ", 1);
        bool conf = l->active && e->conflict;
        used += scr_field(e->desc, conf ? DESC_WIDTH - CONF_WIDTH : DESC_WIDTH);
        if (conf) {
            scr_markup(selected ? " !nCONF!i " : " !iCONF!n ");
            used += CONF_WIDTH;
        }
        char buf[24];
        snprintf(buf, sizeof buf, "%s%d", e->dev, e->unit);
        used += scr_field(buf, NAME_WIDTH);
        if (l->active) {
            buf[0] = '\0';
            if (e->irq > 0) snprintf(buf, sizeof buf, "%d", e->irq);
            used += scr_field(buf, IRQ_WIDTH);
            buf[0] = '\0';
            if (e->iobase > 0) snprintf(buf, sizeof buf, "0x%x", e->iobase);
            used += scr_field(buf, PORT_WIDTH);
        }
    }
    scr_field("", SCREEN_COLS - used);
    if (selected) scr_markup("!n");
}

void draw_list(uc_list* l, bool current) {
    fix_window(l);
    int index = 0, row = 0;
    for (uc_entry* e = l->head; e != nullptr && row < l->rows; e = e->next) {
        if (!visible(e)) continue;
        if (index++ < l->top) continue;
        draw_line(l, e, l->first_row + row++, current && e == l->sel);
    }
    for (; row < l->rows; row++) scr_clear_row(l->first_row + row);
}

void draw_param(int row, int col, const char* fmt, uint32_t value) {
    char buf[40];
    snprintf(buf, sizeof buf, fmt, value);
    scr_move(row, col);
    scr_text(buf, 40);
}

void draw_params(const uc_entry* e) {
    for (int r = 0; r < 3; r++) scr_clear_row(PARAM_ROW + r);
    if (e == nullptr || is_header(e)) return;
    if (e->iobase > 0) draw_param(PARAM_ROW, 0, "Port address : 0x%x", e->iobase);
    if (e->irq > 0) draw_param(PARAM_ROW + 1, 0, "IRQ number   : %d", static_cast<uint32_t>(e->irq));
    draw_param(PARAM_ROW + 2, 0, "Flags        : 0x%x", e->flags);
    if (e->maddr > 0) draw_param(PARAM_ROW, 26, "Memory address : 0x%x", e->maddr);
    if (e->msize > 0) draw_param(PARAM_ROW + 1, 26, "Memory size    : 0x%x", static_cast<uint32_t>(e->msize));
    if (e->drq > 0) draw_param(PARAM_ROW + 2, 26, "DRQ number     : %d", static_cast<uint32_t>(e->drq));
}

void draw_help_line(const char* markup) {
    scr_clear_row(HELP_ROW);
    scr_put(HELP_ROW, 0, markup);
    scr_markup("!n");
}

void draw_list_help(const uc_list* l) {
    const uc_entry* e = l->sel;
    if (is_header(e))
        draw_help_line(e->kind == ENTRY_COLLAPSED ? "  [!bEnter!n] Expand device list"
                                                  : "  [!bEnter!n] Collapse device list");
    else if (!l->active)
        draw_help_line("  [!bEnter!n] Enable device");
    else if (e->attrib & UC_MANDATORY)
        draw_help_line("  [!bEnter!n] Edit device parameters");
    else
        draw_help_line("  [!bEnter!n] Edit device parameters  [!bDEL!n] Disable device");
}

void draw_rule(int row) {
    scr_move(row, 0);
    for (int i = 0; i < SCREEN_COLS; i++) cnputc('-');
}

void draw_frame() {
    const int rules[] = {0, 9, 17, 21};
    for (int row : rules) draw_rule(row);
    scr_put(0, 3, "!bActive!n-!bDrivers");
    scr_put(0, 63, "!bDev!n---!bIRQ!n--!bPort");
    scr_put(9, 3, "!bInactive!n-!bDrivers");
    scr_put(9, 63, "!bDev");
    scr_put(KEYS_ROW, 0, "  [!bTAB!n]   Change fields           [!bQ!n]   Save and Exit             [!b?!n] Help");
}

void draw_conflicts() {
    scr_move(0, 45);
    for (int i = 0; i < 15; i++) cnputc('-');
    if (conflicts == 0) return;
    char buf[40];
    snprintf(buf, sizeof buf, "!i%d conflict%s-!n", conflicts, conflicts > 1 ? "s" : "");
    scr_put(0, 45, buf);
}

// Everything that changes with a key in the lists.
void redraw(int cur) {
    draw_conflicts();
    draw_list(&lists[0], cur == 0);
    draw_list(&lists[1], cur == 1);
    draw_params(lists[cur].sel);
    draw_list_help(&lists[cur]);
}

void redraw_all(int cur) {
    scr_clear();
    draw_frame();
    redraw(cur);
}

// --- Editing a device's parameters ---

enum field_id : int { F_PORT, F_IRQ, F_FLAGS, F_MADDR, F_MSIZE, F_DRQ, F_COUNT };
constexpr int FIELDS_PER_COLUMN = 3;

const struct field_def {
    const char* label;
    int col;
    bool hex;
    uint32_t lo, hi;
    int digits;
    uint32_t fixed_by;  // the attribute bit that forbids editing it
    const char* help;
} fields[F_COUNT] = {
    {"Port address : 0x", 0, true, 1, 0xffff, 5, UC_FIXED_PORT, "  IO Port address (Hexadecimal, 0x1-0xffff)"},
    {"IRQ number   : ", 0, false, 1, 15, 3, UC_FIXED_IRQ, "  Interrupt number (Decimal, 1-15)"},
    {"Flags        : 0x", 0, true, 0, 0xffffffff, 8, 0, "  Device-specific flag values."},
    {"Memory address : 0x", 26, true, 1, 0xfffff, 6, UC_FIXED_MADDR,
     "  Device memory start address (Hexadecimal, 0x1-0xfffff)"},
    {"Memory size    : 0x", 26, true, 1, 0x10000, 5, UC_FIXED_MSIZE, "  Device memory size (Hexadecimal, 0x1-0x10000)"},
    {"DRQ number     : ", 26, false, 1, 7, 2, UC_FIXED_DRQ, "  Device DMA request number (Decimal, 1-7)"},
};

int64_t field_value(const uc_entry* e, int f) {
    switch (f) {
    case F_PORT: return e->iobase;
    case F_IRQ: return e->irq;
    case F_FLAGS: return e->flags;
    case F_MADDR: return e->maddr;
    case F_MSIZE: return e->msize;
    default: return e->drq;
    }
}

void set_field(uc_entry* e, int f, uint32_t v) {
    switch (f) {
    case F_PORT: e->iobase = v; break;
    case F_IRQ: e->irq = static_cast<int>(v); break;
    case F_FLAGS: e->flags = v; break;
    case F_MADDR: e->maddr = v; break;
    case F_MSIZE: e->msize = static_cast<int>(v); break;
    default: e->drq = static_cast<int>(v); break;
    }
}

struct edit_state {
    uc_entry* e;
    bool takes_part[F_COUNT];
    int f;
    char buf[12];  // wide enough for any value a hint can hold
    int len;
};

int field_row(int f) { return PARAM_ROW + f % FIELDS_PER_COLUMN; }

void draw_field(const edit_state& s) {
    const field_def& d = fields[s.f];
    scr_move(field_row(s.f), d.col);
    scr_text(d.label, SCREEN_COLS);
    scr_markup("!i");
    scr_field(s.buf, d.digits > s.len ? d.digits : s.len);
    scr_markup("!n");
    scr_move(field_row(s.f), d.col + static_cast<int>(strlen(d.label)) + s.len);
}

void enter_field(edit_state& s, int f) {
    s.f = f;
    snprintf(s.buf, sizeof s.buf, fields[f].hex ? "%x" : "%d", static_cast<uint32_t>(field_value(s.e, f)));
    s.len = static_cast<int>(strlen(s.buf));
}

// Keeps what was typed when it is in range, else the value before.
void leave_field(edit_state& s) {
    const field_def& d = fields[s.f];
    uint64_t v = 0;
    for (int i = 0; i < s.len; i++) {
        char c = s.buf[i];
        int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v = v * (d.hex ? 16 : 10) + static_cast<uint64_t>(digit);
    }
    if (v >= d.lo && v <= d.hi) set_field(s.e, s.f, static_cast<uint32_t>(v));
}

bool is_digit_of(const field_def& d, int k) {
    if (k >= '0' && k <= '9') return true;
    return d.hex && ((k >= 'a' && k <= 'f') || (k >= 'A' && k <= 'F'));
}

void append_digit(edit_state& s, int k) {
    s.buf[s.len++] = static_cast<char>(k);
    s.buf[s.len] = '\0';
}

// TAB and cursor-down: the next field taking part, in table order, round to the first.
int next_field(const edit_state& s) {
    for (int i = 1; i < F_COUNT; i++)
        if (int g = (s.f + i) % F_COUNT; s.takes_part[g]) return g;
    return s.f;
}

// Cursor-up: the nearest field above in the same column that takes part; none, stay.
int field_above(const edit_state& s) {
    int base = s.f - s.f % FIELDS_PER_COLUMN;
    for (int r = s.f % FIELDS_PER_COLUMN - 1; r >= 0; r--)
        if (s.takes_part[base + r]) return base + r;
    return s.f;
}

// Cursor-left/right: the field on the same row of the other column, else its nearest field
// taking part (above first); none, stay.
int field_across(const edit_state& s) {
    int row = s.f % FIELDS_PER_COLUMN;
    int base = s.f < FIELDS_PER_COLUMN ? FIELDS_PER_COLUMN : 0;
    for (int d = 0; d < FIELDS_PER_COLUMN; d++) {
        if (row - d >= 0 && s.takes_part[base + row - d]) return base + row - d;
        if (d > 0 && row + d < FIELDS_PER_COLUMN && s.takes_part[base + row + d]) return base + row + d;
    }
    return s.f;
}

// A fixed field refuses every editing key until the operator has read why.
void refuse_edit() {
    draw_help_line(" !iThis value cannot be edited (Press ESC)");
    for (int c = uc_getc(); c != KEY_ESC && c != -1; c = uc_getc()) {}
}

void edit_params(uc_entry* e) {
    edit_state s{};
    s.e = e;
    for (int f = 0; f < F_COUNT; f++) s.takes_part[f] = f == F_FLAGS || field_value(e, f) > 0;
    scr_put(17, 3, "!bParameters!n-!bfor!n-!bdevice!n-");
    char name[24];
    snprintf(name, sizeof name, "%s%d", e->dev, e->unit);
    scr_text(name, 20);
    enter_field(s, F_PORT);
    if (!s.takes_part[F_PORT]) enter_field(s, next_field(s));
    for (;;) {
        draw_help_line(fields[s.f].help);
        draw_field(s);
        int k = uc_getkey(), to = s.f;
        const field_def& d = fields[s.f];
        bool fixed = (e->attrib & d.fixed_by) != 0;
        if (k == KEY_EOF || k == KEY_ESC_ESC || k == 'Q' || k == 'q') break;
        if (k == KEY_TAB || k == KEY_DOWN) to = next_field(s);
        else if (k == KEY_UP) to = field_above(s);
        else if (k == KEY_LEFT || k == KEY_RIGHT) to = field_across(s);
        else if ((k == KEY_DEL || is_digit_of(d, k)) && fixed) refuse_edit();
        else if (k == KEY_DEL && s.len > 0) s.buf[--s.len] = '\0';
        else if (is_digit_of(d, k) && s.len < d.digits) append_digit(s, k);
        if (to != s.f) {
            leave_field(s);
            draw_params(e);
            enter_field(s, to);
        }
    }
    leave_field(s);
    e->changed = true;
    draw_rule(17);
}

// --- The help screen, the lists' keys and leaving ---

void help_screen() {
    constexpr int PAGE = SCREEN_ROWS - 1;
    int top = 0;
    for (;;) {
        scr_clear();
        for (int i = 0; i < PAGE && top + i < UC_HELP_LINES; i++) {
            scr_move(i, 0);
            scr_text(uc_visual_help[top + i], SCREEN_COLS);
        }
        bool more = top + PAGE < UC_HELP_LINES;
        scr_put(PAGE, 0, more ? "!i --MORE-- [U]p [D]own [Q]uit !n" : "!i --END-- [U]p [D]own [Q]uit !n");
        for (;;) {
            int k = uc_getkey();
            if (k == KEY_EOF || k == 'Q' || k == 'q') return;
            if ((k == ' ' || k == 'D' || k == 'd') && more) {
                top += PAGE;
                break;
            }
            if ((k == 'U' || k == 'u' || k == 'B' || k == 'b') && top > 0) {
                top -= PAGE;
                break;
            }
        }
    }
}

enum save_answer { SAVE_YES, SAVE_NO, SAVE_CANCEL };

save_answer ask_save() {
    draw_help_line(" Save these parameters before exiting? ([!bY!n]es/[!bN!n]o/[!bC!n]ancel) ");
    for (;;) {
        switch (uc_getkey()) {
        case 'Y':
        case 'y': return SAVE_YES;
        case 'N':
        case 'n':
        case KEY_EOF: return SAVE_NO;
        case 'C':
        case 'c': return SAVE_CANCEL;
        default: break;
        }
    }
}

void save_changes() {
    for (uc_list& l : lists) {
        for (uc_entry* e = l.head; e != nullptr; e = e->next) {
            if (is_header(e) || !e->changed) continue;
            uc_device* d = e->tab;
            d->iobase = e->iobase;
            d->irq = e->irq >= 0 && e->irq < 32 ? 1u << e->irq : 0;
            d->drq = e->drq;
            d->maddr = e->maddr;
            d->msize = e->msize;
            d->flags = e->flags;
            d->enabled = l.active;
            save_dev(d);
        }
    }
}

// Moves the selected device to the other list, where it is put in its sorted place.
uc_entry* move_device(uc_list* from, uc_list* to) {
    uc_entry* e = from->sel;
    from->sel = step(e, true);
    if (from->sel == e) from->sel = step(e, false);
    unlink(e);
    insert_sorted(to, e);
    e->changed = true;
    count_conflicts();
    return e;
}

void set_all_headers(uc_list* l, int kind) {
    for (uc_entry* e = l->head; e != nullptr; e = e->next)
        if (is_header(e)) e->kind = kind;
}

// Enter in a list; returns the list current afterwards.
int enter_key(int cur) {
    uc_list* l = &lists[cur];
    uc_entry* e = l->sel;
    if (is_header(e)) {
        e->kind = e->kind == ENTRY_COLLAPSED ? ENTRY_EXPANDED : ENTRY_COLLAPSED;
    } else if (l->active) {
        edit_params(e);
        count_conflicts();
    } else {
        move_device(l, &lists[0]);
        header_of(e)->kind = ENTRY_EXPANDED;
        lists[0].sel = e;
        return 0;
    }
    return cur;
}

}  // namespace

void visuserconfig() {
    build_lists();
    count_conflicts();
    int cur = 0;
    redraw_all(cur);
    for (;;) {
        uc_list* l = &lists[cur];
        int k = uc_getkey();
        if (k == KEY_UP || k == KEY_DOWN) {
            l->sel = step(l->sel, k == KEY_DOWN);
        } else if (k == KEY_TAB) {
            cur = 1 - cur;
        } else if (k == 'C' || k == 'c' || k == 'X' || k == 'x') {
            set_all_headers(l, k == 'C' || k == 'c' ? ENTRY_COLLAPSED : ENTRY_EXPANDED);
        } else if (k == KEY_ENTER) {
            cur = enter_key(cur);
        } else if (k == KEY_DEL) {
            if (l->active && !is_header(l->sel) && !(l->sel->attrib & UC_MANDATORY)) move_device(l, &lists[1]);
        } else if (k == KEY_CTRL_L || k == '?') {
            if (k == '?') help_screen();
            redraw_all(cur);
            continue;
        } else if (k == 'Q' || k == 'q' || k == KEY_EOF) {
            save_answer a = ask_save();
            if (a == SAVE_YES) save_changes();
            if (a != SAVE_CANCEL) break;
        } else {
            continue;
        }
        redraw(cur);
    }
    free_lists();
    scr_clear();
}

}  // namespace rk
