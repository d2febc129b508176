// "ps": the live processes, then the zombies, a screenful at a time.
#include "ddb/db_command.h"
#include "kern/cred/ucred.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "tty/cons.h"

namespace rk {

namespace {

constexpr int kPageLines = 20;

void db_ps_line(const proc* p) {
    const proc_cred* pc = p->p_cred;
    pid_t pp = p->p_pptr != nullptr ? p->p_pptr->p_pid : p->p_pid;
    db_printf("%5d %8p %8p %4d %5d %5d %06x  %d", static_cast<int>(p->p_pid), static_cast<const void*>(p),
              static_cast<const void*>(p->p_addr), pc != nullptr ? static_cast<int>(pc->p_ruid) : 0,
              static_cast<int>(pp), p->p_pgrp != nullptr ? static_cast<int>(p->p_pgrp->pg_id) : 0,
              static_cast<u_int>(p->p_flag), static_cast<int>(p->p_stat));
    if (p->p_wchan != nullptr) db_printf("  %6s %8p", p->p_wmesg != nullptr ? p->p_wmesg : "", p->p_wchan);
    else db_printf("                 ");
    db_printf(" %s\n", p->p_comm);
}

}  // namespace

void db_ps(db_expr_t, bool, db_expr_t, const char*) {
    int np = nprocs;
    const proc* p = allproc.first() != nullptr ? allproc.first() : &proc0;
    bool in_zombies = false;
    int lines_left = kPageLines;
    db_printf("  pid   proc     addr    uid  ppid  pgrp  flag stat wmesg   wchan   cmd\n");
    while (--np >= 0) {
        if (p == nullptr) {
            printf("oops, ran out of processes early!\n");
            break;
        }
        if (lines_left-- == 0) {
            db_printf("--More--");
            int c = cngetc();
            db_printf("\r");
            if (c == '\n') lines_left = 0;
            else if (c == ' ') lines_left = kPageLines - 1;
            else {
                // Any other key, a muted or absent console too (-1), ends the listing.
                db_printf("\n");
                return;
            }
        }
        db_ps_line(p);
        p = proc_list::next(p);
        if (p == nullptr && !in_zombies) {
            in_zombies = true;
            p = zombproc.first();
        }
    }
}

}  // namespace rk
