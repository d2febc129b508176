// The debugger's command tables: the show commands other subsystems register.
#include "ddb/ddb.h"
#include "kern/systm.h"

namespace rk {

const db_command_entry* db_show_command(const char* name) {
    for (void** p = SET_BEGIN(db_show_cmd_set); p < SET_LIMIT(db_show_cmd_set); p++) {
        const auto* cmd = static_cast<const db_command_entry*>(*p);
        if (strcmp(cmd->name, name) == 0) return cmd;
    }
    return nullptr;
}

}  // namespace rk
