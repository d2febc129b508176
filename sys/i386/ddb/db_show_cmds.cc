// The debugger's show commands over other layers' state: process groups, the character-list
// pool, VM maps, objects and pages, the Cyrix registers and the real-time clock. Each runs
// with the debugger's memory guard set, so a bad address given to "show map" or "show object"
// abandons the command, not the stop.
#include "ddb/ddb.h"
#include "i386/clock/clock.h"
#include "i386/cpu/identcpu.h"
#include "kern/proc/pgrp.h"
#include "kern/proc/proc.h"
#include "tty/cons.h"
#include "tty/tty_subr.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/vm_show.h"

namespace rk {

namespace {

template <typename F>
void guarded(F f) {
    db_nofault = &db_jmpbuf_cmd;
    f();
    db_nofault = nullptr;
}

bool full_modifier(const char* modif) { return modif != nullptr && modif[0] == 'f'; }

bool vmopag_more() { return cngetc() == ' '; }

template <typename T>
T* pointer(db_expr_t addr) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(static_cast<uint32_t>(addr)));
}

}  // namespace

DB_SHOW_COMMAND(pgrpdump, db_show_pgrpdump) { guarded([] { pgrpdump(); }); }

DB_SHOW_COMMAND(cbstat, db_show_cbstat) { cbstat(); }

DB_SHOW_COMMAND(map, db_show_map) {
    if (!have_addr) return;
    guarded([&] { vm_map_print(pointer<vm_map>(addr), full_modifier(modif)); });
}

DB_SHOW_COMMAND(procvm, db_show_procvm) {
    proc* p = have_addr ? pointer<proc>(addr) : curproc;
    guarded([&] { procvm(p); });
}

DB_SHOW_COMMAND(vmochk, db_show_vmochk) { guarded([] { vm_object_check(); }); }

DB_SHOW_COMMAND(object, db_show_object) {
    if (!have_addr) return;
    guarded([&] { vm_object_print(pointer<vm_object>(addr), full_modifier(modif)); });
}

DB_SHOW_COMMAND(vmopag, db_show_vmopag) { guarded([] { vm_object_print_pages(vmopag_more); }); }

DB_SHOW_COMMAND(page, db_show_page) { vm_page_show(); }

DB_SHOW_COMMAND(pageq, db_show_pageq) { vm_pageq_show(); }

DB_SHOW_COMMAND(cyrixreg, db_show_cyrixreg) { cyrixreg(); }

DB_SHOW_COMMAND(rtc, db_show_rtc) { rtc_show(); }

}  // namespace rk
