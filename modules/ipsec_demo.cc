// A test module in the place of an IPsec module, driving the routing socket's IPsec
// interface: loaded, it makes every replication client also want security associations,
// creates one SA (attach, then a change of its identity) and reports one certificate reply;
// unloaded, it removes the SA.
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/msg/rtsock_ipsec.h"

namespace rk {
namespace {

constexpr uint32_t DEMO_SPI = 0x5a5a0001, DEMO_SPI2 = 0x5a5a0002;
constexpr uint32_t DEMO_CERT_VALUE = 0xc0ffee;
constexpr int DEMO_DIRECTION = 1;
constexpr uint16_t DEMO_INDEX = 44;

sadb_sa sa;

int demo_event(module_t, int what, void*) {
    switch (what) {
    case MOD_LOAD: {
        {
            SplGuard g(splnet);
            for (rts_ifs_client* c = rts_ifs_client_head; c != nullptr; c = c->next)
                rts_ifstate_set_interesting(c, 1u << IFS_KIND_SADB);
        }
        sa = {};
        strlcpy(sa.sa_name, "ipsec-demo-association-with-a-long-name", sizeof sa.sa_name);
        sa.sa_index = DEMO_INDEX;
        sa.sa_direction = DEMO_DIRECTION;
        sa.sa_spi = DEMO_SPI;
        rts_sadb_ifstate_attach(&sa);
        // The SA is rekeyed: its old identity goes with this change.
        rts_sadb_ifstate_change(&sa, 1);
        sa.sa_spi = DEMO_SPI2;
        (void)rts_pkcsreplyreport(2, DEMO_CERT_VALUE, 1);  // not a reply op: nothing
        (void)rts_pkcsreplyreport(1, DEMO_CERT_VALUE, 1);
        return 0;
    }
    case MOD_UNLOAD:
        rts_sadb_ifstate_detach(&sa);
        sa.sa_ifstate = nullptr;
        return 0;
    default: return 0;
    }
}

moduledata demo_mod = {"ipsec_demo", demo_event, nullptr};

}  // namespace

DECLARE_MODULE(ipsec_demo, demo_mod, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
