// The test kernel's control boards: the kernel word chassis.model (a list: cb, mcs, scs) names the
// boards whose FPGA models are attached after device configuration, before the product
// identification looks for control boards.
#include "cb_fpga_model.h"
#include "mcs_fpga_model.h"
#include "scs_fpga_model.h"

#include "chassis/cb.h"
#include "chassis/mcs.h"
#include "chassis/scs.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/start/kern_environment.h"
#include "kern/systm.h"

namespace rk {

namespace {

model::cb_fpga cb_board_model;
model::mcs_fpga mcs_board_model;
model::scs_fpga scs_board_model;

// The models raise their lines from inside a register write: the handlers run at their level.
void cb_model_intr(void* arg) {
    SplGuard g(splimp);
    cb_intr(arg);
}

void mcs_model_intr(void* arg) {
    SplGuard g(splimp);
    mcs_intr(arg);
}

void scs_model_intr(void* arg) {
    SplGuard g(splimp);
    scs_intr(arg);
}

// Whether the comma-separated list names the board.
bool named(const char* list, const char* name) {
    size_t n = strlen(name);
    for (const char* p = list; *p != 0;) {
        if (strncmp(p, name, n) == 0 && (p[n] == 0 || p[n] == ',')) return true;
        while (*p != 0 && *p != ',') p++;
        if (*p == ',') p++;
    }
    return false;
}

void report(const char* name, int e) {
    printf("%s: control board model\n", name);
    if (e != 0) printf("%s: model attach failed (error %d)\n", name, e);
}

// One boot may carry both models (the MCS attached last owns the mastership registers and the
// I2C controller).
void cb_model_attach(void*) {
    const char* which = getenv("chassis.model");
    if (which == nullptr) return;
    if (named(which, "cb")) {
        model::cb_fpga_reset(&cb_board_model);
        model::cb_model = &cb_board_model;
        cb_board_model.intr = cb_model_intr;
        report("cb", cb_board_attach(&model::cb_model_ops));
    }
    if (named(which, "mcs")) {
        model::mcs_fpga_reset(&mcs_board_model);
        model::mcs_model = &mcs_board_model;
        mcs_board_model.intr = mcs_model_intr;
        report("mcs", mcs_board_attach(&model::mcs_model_ops));
    }
    // The SCS's GBUS node has the CB's name: a boot carries one or the other.
    if (named(which, "scs")) {
        model::scs_fpga_reset(&scs_board_model);
        model::scs_model = &scs_board_model;
        scs_board_model.intr = scs_model_intr;
        report("scs", scs_board_attach(&model::scs_model_ops));
    }
}

}  // namespace

SYSINIT(cb_model, STARTUP_CONFIGURE, STARTUP_ORDER_THIRD + 1, cb_model_attach, nullptr);

}  // namespace rk
