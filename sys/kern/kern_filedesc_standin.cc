// Stand-in until descriptors land: the open-file limit that other limits are sized from.
namespace rk {

int maxfiles = 552;  // system-wide open files

}  // namespace rk
