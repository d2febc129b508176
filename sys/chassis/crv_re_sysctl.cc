// The board and product identification under hw.re, hw.product and hw.ore.
#include "chassis/crv_cmos.h"
#include "chassis/crv_failover.h"
#include "chassis/crv_re.h"
#include "kern/sysctl/sysctl.h"

namespace rk {

namespace {
int crv_re_series = 1;
int crv_product_series = 1;
int crv_re_mastership_acquired;
int crv_re_mastership_relinquished;
int crv_re_mastership_reason_code;
char crv_re_mastership_timestamp[26];
char ore_fxp0_hwaddr[24];
}  // namespace

SYSCTL_NODE(_hw, OID_AUTO, re, CTLFLAG_RW, nullptr);
SYSCTL_NODE(_hw, OID_AUTO, product, CTLFLAG_RW, nullptr);
SYSCTL_NODE(_hw, OID_AUTO, ore, CTLFLAG_RW, nullptr);

SYSCTL_UINT(_hw_re, OID_AUTO, type, CTLFLAG_RD, &crv_re_type, 0);
SYSCTL_STRING(_hw_re, OID_AUTO, model, CTLFLAG_RD, re_model, 0);
SYSCTL_STRING(_hw_re, OID_AUTO, name, CTLFLAG_RD, re_name, 0);
SYSCTL_STRING(_hw_re, OID_AUTO, biosversion, CTLFLAG_RD, re_biosversion, 0);
SYSCTL_INT(_hw_re, OID_AUTO, slotid, CTLFLAG_RD, &crv_re_slotid, 0);
SYSCTL_INT(_hw_re, OID_AUTO, series, CTLFLAG_RD, &crv_re_series, 0);
SYSCTL_INT(_hw_re, OID_AUTO, reboot_reason, CTLFLAG_RD, &crv_reboot_reason, 0);
SYSCTL_INT(_hw_re, OID_AUTO, failover, CTLFLAG_RW, &crv_failover_state, 0);
SYSCTL_UINT(_hw_re, OID_AUTO, eccmbecount, CTLFLAG_RD, &crv_re_eccmbecount, 0);
SYSCTL_INT(_hw_re, OID_AUTO, bdevstatus, CTLFLAG_RD, &crv_re_bdevstatus, 0);
SYSCTL_INT(_hw_re, OID_AUTO, mastership_acquired, CTLFLAG_RW, &crv_re_mastership_acquired, 0);
SYSCTL_INT(_hw_re, OID_AUTO, mastership_relinquished, CTLFLAG_RW, &crv_re_mastership_relinquished, 0);
SYSCTL_INT(_hw_re, OID_AUTO, mtoggle_reason_code, CTLFLAG_RW, &crv_re_mastership_reason_code, 0);
SYSCTL_STRING(_hw_re, OID_AUTO, mtoggle_timestamp, CTLFLAG_RW, crv_re_mastership_timestamp,
              sizeof crv_re_mastership_timestamp);
SYSCTL_STRING(_hw_product, OID_AUTO, model, CTLFLAG_RD, product_model, 0);
SYSCTL_INT(_hw_product, OID_AUTO, series, CTLFLAG_RD, &crv_product_series, 0);
SYSCTL_INT(_hw_ore, OID_AUTO, present, CTLFLAG_RW, &crv_ore_present, 0);
SYSCTL_STRING(_hw_ore, OID_AUTO, fxp0_hw_addr, CTLFLAG_RW, ore_fxp0_hwaddr, sizeof ore_fxp0_hwaddr);

}  // namespace rk
