// Random numbers (minimal until the entropy pool lands).
namespace rk {

void rand_initialize() {}

}  // namespace rk
