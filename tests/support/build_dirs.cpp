/*
 * Turns the two path macros set by the build into strings.
 */
#include "build_dirs.h"

std::string SourceDir() { return CAM_SOURCE_DIR; }

std::string BuildDir() { return CAM_BUILD_DIR; }
