// Where the tests find the checkout and the build. These absolute paths are
// compiled into build_dirs.cpp alone, which includes nothing else heavy: the
// paths differ between clones and build trees, so that file never comes out
// of the compiler cache, while every other test source compiles alike in any
// checkout and a compiler cache shared between checkouts serves it (before,
// test_support.cpp held them and took 7 s in every new clone, with every
// test program's link waiting for it).
#pragma once
#include <string>

std::string SourceDir(); // the checkout
std::string BuildDir();  // the build folder (test programs in tests/)
