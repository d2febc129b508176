// Stand-in: the instruction printer, waiting for its opcode tables; until then an instruction
// shows as its first byte and the address moves on by one.
#include "ddb/db_sym.h"

namespace rk {

db_addr_t db_disasm(db_addr_t loc, bool) {
    db_printf(".byte\t%#x\n", static_cast<u_int>(db_get_value(loc, 1, false) & 0xff));
    return loc + 1;
}

}  // namespace rk
