// Checks from a process that gave up root: run in a child as uid 1000, which ends with its
// verdict; the parent checks that all of them passed.
#pragma once

#include "utest.h"

template <typename Checks>
void as_uid_1000(Checks checks) {
    int pid = fork();
    if (pid != 0) {
        int status = -1;
        ut_check(pid > 0 && wait4(pid, &status, 0, nullptr) == pid && status == 0, "uid 1000's checks all pass");
        return;
    }
    ut_check(syscall(SYS_setuid, 1000) == 0, "uid 1000 from here on");
    checks();
    ut_done();
}
