// Where the checkout and the build folder are. Compiled on its own: the two
// paths differ between clones and build trees, so the file that holds them
// never comes out of the compiler cache, and test_support.cpp (seconds to
// compile, and every test program's link waits for it) now does.
#include "test_support.h"

std::string SourceDir() { return CAM_SOURCE_DIR; }

std::string BuildDir() { return CAM_BUILD_DIR; }
