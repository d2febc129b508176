// Stand-in: waits for the scheduler of the process model (run queues and mi_switch). The
// return to user mode takes a requested reschedule through these.
#pragma once

namespace rk {

struct proc;

extern int curpriority;  // priority of the running process
void setrunqueue(proc* p);
void mi_switch();

}  // namespace rk
