// Stand-in for the pipe's event filters until kernel event queues land: nothing is ever
// attached to a pipe's note list, so there is nothing to post.
#include "kern/pipe.h"

namespace rk {

void pipe_knote(pipe*) {}

}  // namespace rk
