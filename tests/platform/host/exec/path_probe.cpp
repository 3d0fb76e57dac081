// Runs its argument with system() in a process linked with host_exec and
// exits with the command's status.
#include <cstdlib>
#include <sys/wait.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    int rc = system(argv[1]);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 255;
}
