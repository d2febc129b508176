// psm_test under the name /bin/psm_motion in the root image: it waits for the mouse to move
// (tests/kernel/psm_motion.py moves it from the host).
#include "psm_test.cc"
