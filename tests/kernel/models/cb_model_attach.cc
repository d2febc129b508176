// The test kernel's CB board: with the kernel word chassis.model=cb the FPGA model is attached
// after device configuration, before the product identification looks for control boards.
#include "cb_fpga_model.h"

#include "chassis/cb.h"
#include "kern/kern_environment.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

namespace {

model::cb_fpga board;

// The model raises its line from inside a register write: the handler runs at its own level.
void model_intr(void* arg) {
    SplGuard g(splimp);
    cb_intr(arg);
}

void cb_model_attach(void*) {
    const char* which = getenv("chassis.model");
    if (which == nullptr || strcmp(which, "cb") != 0) return;
    model::cb_fpga_reset(&board);
    model::cb_model = &board;
    board.intr = model_intr;
    printf("cb: control board model\n");
    if (int e = cb_board_attach(&model::cb_model_ops); e != 0) printf("cb: model attach failed (error %d)\n", e);
}

}  // namespace

SYSINIT(cb_model, STARTUP_CONFIGURE, STARTUP_ORDER_THIRD + 1, cb_model_attach, nullptr);

}  // namespace rk
