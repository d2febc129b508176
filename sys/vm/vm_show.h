// The debugger's show commands over the VM (registered with the debugger by the machine layer).
#pragma once

#include "vm/vm.h"

namespace rk {

struct proc;

// "map" is vm_map_print (vm/map/vm_map.h).
// "procvm": the process's address space and its map in full.
void procvm(proc* p);
// "vmochk": anonymous objects that nobody references or maps.
void vm_object_check();
// "vmopag": runs of physically contiguous pages of every object; after every 19 lines `more`
// says whether to go on (null: always).
void vm_object_print_pages(bool (*more)());
// "page" and "pageq": the page counters and the lengths of the page queues.
void vm_page_show();
void vm_pageq_show();

}  // namespace rk
