// Stand-in for the page-out, uncache and swapper daemons: waiting for the page-out issue.
// No daemon runs yet, so waking one does nothing and nothing is written back.
#include "vm/vm_pageout.h"
#include "vm/vm_page.h"

namespace rk {

proc* pageproc;
proc* vmuncacheproc;
int vm_pageout_page_count = 8;

void pagedaemon_wakeup() {}
void vmuncachedaemon_wakeup() {}
int vm_pageout_flush(vm_page**, int, int) { return 0; }

}  // namespace rk
