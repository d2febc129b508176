// The operation descriptors of the six driver interfaces and the defaults some of them carry.
#include "dev/bus/bus_if.h"

namespace rk {

namespace {

int null_shutdown(device*) { return 0; }
int null_suspend(device*) { return 0; }
int null_resume(device*) { return 0; }
resource* null_alloc_resource(device*, device*, int, int*, u_long, u_long, u_long, u_int) {
    return nullptr;
}

}  // namespace

// Folded to a constant by the compiler: the kernel runs no constructors of globals.
#define RK_DEFAULT(type, fn) reinterpret_cast<devop_t>(static_cast<type>(fn))

device_op_desc device_probe_desc = {0, nullptr, nullptr, "device_probe"};
device_op_desc device_identify_desc = {0, nullptr, nullptr, "device_identify"};
device_op_desc device_attach_desc = {0, nullptr, nullptr, "device_attach"};
device_op_desc device_detach_desc = {0, nullptr, nullptr, "device_detach"};
device_op_desc device_shutdown_desc = {
    0, nullptr, RK_DEFAULT(device_shutdown_t, null_shutdown), "device_shutdown"};
device_op_desc device_suspend_desc = {
    0, nullptr, RK_DEFAULT(device_suspend_t, null_suspend), "device_suspend"};
device_op_desc device_resume_desc = {
    0, nullptr, RK_DEFAULT(device_resume_t, null_resume), "device_resume"};
device_op_desc bus_print_child_desc = {0, nullptr, nullptr, "bus_print_child"};
device_op_desc bus_probe_nomatch_desc = {0, nullptr, nullptr, "bus_probe_nomatch"};
device_op_desc bus_read_ivar_desc = {0, nullptr, nullptr, "bus_read_ivar"};
device_op_desc bus_write_ivar_desc = {0, nullptr, nullptr, "bus_write_ivar"};
device_op_desc bus_child_detached_desc = {0, nullptr, nullptr, "bus_child_detached"};
device_op_desc bus_driver_added_desc = {
    0, nullptr, RK_DEFAULT(bus_driver_added_t, bus_generic_driver_added), "bus_driver_added"};
device_op_desc bus_add_child_desc = {0, nullptr, nullptr, "bus_add_child"};
device_op_desc bus_alloc_resource_desc = {
    0, nullptr, RK_DEFAULT(bus_alloc_resource_t, null_alloc_resource), "bus_alloc_resource"};
device_op_desc bus_activate_resource_desc = {0, nullptr, nullptr, "bus_activate_resource"};
device_op_desc bus_deactivate_resource_desc = {0, nullptr, nullptr, "bus_deactivate_resource"};
device_op_desc bus_release_resource_desc = {0, nullptr, nullptr, "bus_release_resource"};
device_op_desc bus_setup_intr_desc = {0, nullptr, nullptr, "bus_setup_intr"};
device_op_desc bus_teardown_intr_desc = {0, nullptr, nullptr, "bus_teardown_intr"};
device_op_desc bus_set_resource_desc = {0, nullptr, nullptr, "bus_set_resource"};
device_op_desc bus_get_resource_desc = {0, nullptr, nullptr, "bus_get_resource"};
device_op_desc bus_delete_resource_desc = {0, nullptr, nullptr, "bus_delete_resource"};
device_op_desc card_set_res_flags_desc = {0, nullptr, nullptr, "card_set_res_flags"};
device_op_desc card_get_res_flags_desc = {0, nullptr, nullptr, "card_get_res_flags"};
device_op_desc card_set_memory_offset_desc = {0, nullptr, nullptr, "card_set_memory_offset"};
device_op_desc card_get_memory_offset_desc = {0, nullptr, nullptr, "card_get_memory_offset"};
device_op_desc card_attach_card_desc = {0, nullptr, nullptr, "card_attach_card"};
device_op_desc card_detach_card_desc = {0, nullptr, nullptr, "card_detach_card"};
device_op_desc card_get_type_desc = {0, nullptr, nullptr, "card_get_type"};
device_op_desc power_enable_socket_desc = {0, nullptr, nullptr, "power_enable_socket"};
device_op_desc power_disable_socket_desc = {0, nullptr, nullptr, "power_disable_socket"};
device_op_desc pci_read_config_desc = {0, nullptr, nullptr, "pci_read_config"};
device_op_desc pci_write_config_desc = {0, nullptr, nullptr, "pci_write_config"};
device_op_desc isa_add_config_desc = {0, nullptr, nullptr, "isa_add_config"};
device_op_desc isa_set_config_callback_desc = {0, nullptr, nullptr, "isa_set_config_callback"};
device_op_desc isa_pnp_probe_desc = {0, nullptr, nullptr, "isa_pnp_probe"};

#undef RK_DEFAULT

}  // namespace rk
