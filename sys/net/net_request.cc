// The current-request slot and the registered request policy; without a policy every
// request may do everything and this engine is no backup.
#include "net/net_request.h"

#include "kern/proc/proc.h"

namespace rk {

static net_request* kernel_request;  // served while no process runs (start-up, host tests)
static const net_request_policy* policy;

net_request* net_current_request() { return curproc != nullptr ? curproc->p_rtreq : kernel_request; }

void net_set_current_request(net_request* r) { (curproc != nullptr ? curproc->p_rtreq : kernel_request) = r; }

void net_request_register(const net_request_policy* p) { policy = p; }

int net_request_op_ok(const net_request* r, int is_private, int op) {
    return policy != nullptr ? policy->op_ok(r, is_private, op) : 1;
}

int net_request_read_mode(const net_request* r) { return policy != nullptr ? policy->read_mode(r) : 0; }

bool net_replicating_backup() { return policy != nullptr && policy->replicating_backup(); }

}  // namespace rk
