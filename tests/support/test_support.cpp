#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>

#include "root_path.h"

std::string BinDir() { return CAM_BIN_DIR; }

std::string RunCapture(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

void TempRoot::SetUp()
{
    char tmpl[] = "/tmp/camapp-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("CAMAPP_ROOT", root.c_str(), 1);
    ASSERT_EQ(RootPrepare(), 0);
}

void TempRoot::TearDown()
{
    unsetenv("CAMAPP_ROOT");
    std::error_code ec;
    if (!HasFailure() || std::getenv("KEEP_TEST_ROOT") == nullptr)
        std::filesystem::remove_all(root, ec);
}
