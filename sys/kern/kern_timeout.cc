// Callouts (stand-in until the callwheel lands).
namespace rk {

void softclock() {}

}  // namespace rk
