// The debugger's machine side on the host: plain memory copies, a recorded page protection,
// a remote port fed from a string, and a Debugger that only reports.
#include <string>
#include <vector>

#include "ddb/db_command.h"
#include "ddb/db_gdb.h"
#include "host_ddb.h"
#include "kern/systm.h"

namespace rk {

specinfo* gdbdev;

namespace host {
std::string gdb_input, gdb_output;
std::vector<std::pair<db_addr_t, db_addr_t>> protected_ranges;
}  // namespace host

int gdb_getc() {
    if (host::gdb_input.empty()) return -1;
    int c = static_cast<u_char>(host::gdb_input.front());
    host::gdb_input.erase(0, 1);
    return c;
}

void gdb_putc(int c) { host::gdb_output.push_back(static_cast<char>(c)); }

// No kernel map on the host: the listings show a null map.
void* db_map_addr(db_addr_t) { return nullptr; }

void db_read_bytes(db_addr_t addr, size_t size, char* data) {
    memcpy(data, reinterpret_cast<const char*>(static_cast<uintptr_t>(addr)), size);
}

void db_write_bytes(db_addr_t addr, size_t size, const char* data) {
    memcpy(reinterpret_cast<char*>(static_cast<uintptr_t>(addr)), data, size);
}

void db_md_protect_range(db_addr_t lo, db_addr_t hi) { host::protected_ranges.emplace_back(lo, hi); }
void db_md_unprotect_all() { host::protected_ranges.clear(); }

void Debugger(const char* msg) { printf("Debugger(\"%s\")\n", msg); }

}  // namespace rk
