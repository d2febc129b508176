// The loopback device lo0 and its configuration procedures.
#pragma once

#include "kern/linker/module.h"
#include "net/if/if.h"

namespace rk {

extern ifd lodev;
// The procedures of IPv4 on the loopback, set when IPv4 starts; null: no family is taken.
extern const iff_procs* loop_inet_procs;

constexpr uint16_t LOOP_DEV_INDEX = 6;
constexpr uint32_t LOOP_MTU = IFF_MTU_UNLIMITED;
// The state bits a device request sets (more on a replicating backup), and the unit flags.
constexpr uint16_t LOOP_STATE_MASK = 0xaf06, LOOP_STATE_MASK_BACKUP = 0xaf0f;
constexpr uint16_t LOOP_IFL_MASK = 0xacdf, LOOP_IFL_MASK_BACKUP = 0xacd6;

void loop_attach(void*);
int if_loop_modevent(module_t mod, int event, void* arg);
[[nodiscard]] int loop_ifdconfig(ifd* d, int op, const void* msg);
[[nodiscard]] int loop_iflconfig(ifd* d, ifl* l, int op, const void* msg, ifl** out);
[[nodiscard]] int loop_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);

}  // namespace rk
