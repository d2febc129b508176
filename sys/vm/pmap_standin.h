// Stand-in for the physical-map record: waiting for the machine-memory issue's managed physical map.
#pragma once

namespace rk {

struct pmap {
    int pm_active;  // processors on which the map is active
};

}  // namespace rk
