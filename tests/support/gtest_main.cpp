// The main of every GoogleTest program of the tree.
//
// The build registers a program's cases with CTest from what the program
// lists (--gtest_list_tests, run right after it links), and the checks at
// the end of a run hold the run to that list. GoogleTest narrows its list
// to a filter in the environment (GTEST_FILTER, TESTBRIDGE_TEST_ONLY, or one
// in a GTEST_FLAGFILE): a filter left in the shell of a build would register
// only the matching cases, and every later run of that tree would pass
// holding only those. So a program asked for its list lists all of its
// cases, whatever the environment; a run of its cases still takes the
// environment's settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

bool ListsTests(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}

// GoogleTest read its settings from the environment (GTEST_<flag>, the
// test bridge's filter) before main: their values go back to the defaults,
// and the variables go too, for the processes a case starts.
void ClearTestSettings()
{
    GTEST_FLAG_SET(filter, "*");
    GTEST_FLAG_SET(flagfile, "");
    std::vector<std::string> names;
    // environment read whole: GTEST_*, TESTBRIDGE_* (each taken out)
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (entry.rfind("GTEST_", 0) == 0 || entry.rfind("TESTBRIDGE_", 0) == 0)
            names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string &name : names)
        unsetenv(name.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (ListsTests(argc, argv))
        ClearTestSettings();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
