// A harness for the replay driver's own test (fuzz_replay_test): it ends the
// process with status 0, as a harness that gives up would, when handed the
// input "exit" (by _exit, which runs no exit handler, when handed "_exit"),
// or in its set-up when the corpus holds a file named
// "exit-in-setup". Every other input it takes and returns.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    struct stat st;
    if (*argc > 1 && stat((std::string((*argv)[1]) + "/exit-in-setup").c_str(), &st) == 0)
        exit(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 4 && memcmp(data, "exit", 4) == 0)
        exit(0);
    if (size == 5 && memcmp(data, "_exit", 5) == 0)
        _exit(0);
    return 0;
}
