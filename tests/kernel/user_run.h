// Running a user test program in the test kernel before processes can fork: a hand-built
// process executes the program with execve (its file is /bin/NAME in the root image the scenario
// boots from), enters user mode through the system-call return and ends through the exit stand-in.
#pragma once

#include "kern/syscall/sysent.h"
#include "kern/types.h"

namespace rk {
struct vnode;
struct proc;
}

namespace rk::ktest {

// A program of the root image, by name.
struct user_image {
    const char* name;
};

struct user_outcome {
    int wstatus;      // exit value << 8 | terminating signal
    uint32_t tf_err;  // the error word of the process's last trap or call frame
    int sig;          // the last signal a trap raised, and its code
    uint32_t code;
    int exec_error;   // execve's error when it returned to the kernel, else 0
    int core_error;   // the core writer's result when a core file was asked for
    uint32_t args_cached;  // bytes of the process's argument cache at its end
};

constexpr pid_t USER_RUN_PID = 999;  // clear of the processes start-up creates

// The kernel's test calls of user/lib/utest.h (console print, copies, echo, restart, AST) in
// their slots, and in entry 0 (numbers past the table run it), for one scope, as a module
// would install them.
enum : int { KT_PRINT = 210, KT_COPY = 211, KT_ECHO = 212, KT_RESTART = 213, KT_AST = 214 };
struct TestCalls {
    static constexpr int N = 6;
    static constexpr int slots[N] = {0, KT_PRINT, KT_COPY, KT_ECHO, KT_RESTART, KT_AST};
    sysent_entry saved[N];
    TestCalls();
    ~TestCalls();
};

// Called with the new process before it enters user mode and after it has ended, for what
// a program needs of a process beyond its address space (null: nothing).
extern void (*user_run_setup)(proc* p);
extern void (*user_run_teardown)(proc* p);

// The set-up most programs need: a superuser credential, an open-file limit of 64 and one
// open file on descriptor 0; the teardown gives them back.
void fd_process_setup(proc* p);
void fd_process_teardown(proc* p);

// Runs the program with the arguments (argv[0] is the name) as process USER_RUN_PID.
user_outcome user_run(const user_image& img, const char* const* argv, int argc);
// Executes the file at path with the arguments and environment as process 1.
user_outcome user_exec(const char* path, const char* const* argv, int argc, const char* const* envv, int envc);
// Process 1's start: start_init, then the program it executed.
user_outcome user_start_init();
// The path user_run gives an image's file: /bin/<name>.
const char* user_image_path(const user_image& img);

// The programs' console call (KT_PRINT in user/lib/utest.h): (text, length).
int kt_print(proc* p, void* uap);

// Files of the root written and read from the kernel. root_file makes (or empties) the file
// with the mode and writes the bytes; root_vnode looks a path up (a use reference, unlocked;
// null when missing); file_size and file_read read what a file holds.
[[nodiscard]] int root_file(const char* path, const void* data, uint32_t size, uint32_t mode);
vnode* root_vnode(const char* path);
uint32_t file_size(vnode* vp);
[[nodiscard]] int file_read(vnode* vp, void* buf, uint32_t len);

// When set, a process that ends by a signal writes its core file here first.
extern vnode* user_core_vp;
extern int64_t user_core_limit;  // the core file's size limit in bytes

}  // namespace rk::ktest
