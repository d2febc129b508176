// Running a user test program in the test kernel before program execution exists: a
// hand-built process whose address space holds the program at its ELF addresses enters user
// mode through the system-call return and ends through the exit stand-in.
#pragma once

#include "kern/sysent.h"
#include "kern/types.h"

namespace rk {
struct proc;
}

namespace rk::ktest {

struct user_image {
    const char* name;
    const uint8_t* start;
    const uint8_t* end;
};

struct user_outcome {
    int wstatus;      // exit value << 8 | terminating signal
    uint32_t tf_err;  // the error word of the process's last trap or call frame
    int sig;          // the last signal a trap raised, and its code
    uint32_t code;
};

constexpr pid_t USER_RUN_PID = 999;  // clear of the processes start-up creates

// The kernel's test calls of user/lib/utest.h in their slots, and in entry 0 (numbers past
// the table run it), for one scope, as a module would install them.
struct TestCalls {
    static constexpr int N = 6;
    static constexpr int slots[N] = {0, 210, 211, 212, 213, 214};
    sysent_entry saved[N];
    TestCalls();
    ~TestCalls();
};

// Called with the new process before it enters user mode and after it has ended, for what
// a program needs of a process beyond its address space (null: nothing).
extern void (*user_run_setup)(proc* p);
extern void (*user_run_teardown)(proc* p);

// Runs the program with the arguments (argv[0] is the name) as process USER_RUN_PID.
user_outcome user_run(const user_image& img, const char* const* argv, int argc);

}  // namespace rk::ktest
