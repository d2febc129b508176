// Host stand-ins of the shutdown path (host_shutdown.cc).
#pragma once

#include <vector>

#include "i386/dump/dump_pages.h"

namespace rk::host {

extern long long delay_total_usec;           // every DELAY so far
extern const dump_page_source* dump_source;  // what pmap_compute_pages_to_dump reads
// Physical memory below phys_mem.size() as the crash-dump window sees it.
extern std::vector<uint8_t> phys_mem;

}  // namespace rk::host
