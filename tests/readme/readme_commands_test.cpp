// The README's commands, run as a new user runs them: from a checkout, while
// `make run` serves a fresh root in var/. Every ```sh block of README.md
// runs in order (later sections build on earlier ones, as a reader's would),
// each with bash -e, and must end with status 0. The checkout is a folder of
// links to the source and build trees with a var/ of its own; camapp, the
// run script and the commands share a network namespace of the test's own, so
// port 554 and the LAN protocol's broadcasts (routed on its loopback) stay
// inside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

struct Block {
    std::string section; // the "## " or "### " heading above it
    std::string text;
};

// The ```sh blocks of the file with their headings.
std::vector<Block> ShellBlocks(const std::string &path)
{
    std::vector<Block> blocks;
    std::istringstream in(ReadFile(path));
    std::string line, section;
    bool inside = false, shell = false;
    for (; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            if (!inside) {
                shell = line == "```sh";
                if (shell)
                    blocks.push_back({section, ""});
            }
            inside = !inside;
            continue;
        }
        if (inside && shell)
            blocks.back().text += line + "\n";
        else if (!inside && line.rfind("#", 0) == 0)
            section = line;
    }
    return blocks;
}

bool WaitFor(const std::function<bool()> &cond, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return cond();
}

TEST(ReadmeCommands, EveryShellBlockRunsAsWritten)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "port 554 and the LAN broadcasts need a network namespace of the test's own";
    const std::vector<Block> blocks = ShellBlocks(CAM_SOURCE_DIR "/README.md");
    ASSERT_GE(blocks.size(), 6u);

    char tmpl[] = "/tmp/camapp-readme-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string clone = tmpl, report = clone + ".report";
    namespace fs = std::filesystem;
    fs::create_symlink(fs::path(BinDir()).parent_path(), clone + "/build");
    for (const char *dir : {"scripts", "tests", "tools", "README.md"})
        fs::create_symlink(fs::path(CAM_SOURCE_DIR) / dir, clone + "/" + dir);

    const int rc = RunInOwnNetns(
        [&] {
            if (system("/usr/sbin/ip route add 255.255.255.255/32 dev lo") != 0)
                return 3;
            const std::string runOut = clone + "/run.out";
            pid_t run = fork();
            if (run == 0) {
                setsid();
                int fd = open(runOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(fd, 1);
                dup2(fd, 2);
                if (chdir(clone.c_str()) != 0)
                    _exit(126);
                unsetenv("CAMAPP_ROOT");
                unsetenv("BUILD");
                execl((clone + "/scripts/run").c_str(), "run", nullptr);
                _exit(127);
            }
            const bool serving = WaitFor(
                [&] {
                    const std::string out = ReadFile(runOut);
                    return out.find("RTSP: serving on") != std::string::npos &&
                           out.find("ONVIF: serving on") != std::string::npos;
                },
                120);
            EXPECT_TRUE(serving) << ReadFile(runOut);
            for (size_t i = 0; serving && i < blocks.size(); i++) {
                const std::string script = clone + "/block.sh";
                std::ofstream(script) << blocks[i].text;
                int status = -1;
                const std::string out = RunCapture("cd '" + clone + "' && timeout 240 bash -e block.sh 2>&1", &status);
                EXPECT_EQ(status, 0) << blocks[i].section << "\n" << blocks[i].text << "---\n" << out;
                printf("%s\n%s---\n%s\n", blocks[i].section.c_str(), blocks[i].text.c_str(), out.c_str());
            }
            kill(-run, SIGINT);
            int st = 0;
            if (!WaitFor([&] { return waitpid(run, &st, WNOHANG) == run; }, 30)) {
                kill(-run, SIGKILL);
                waitpid(run, &st, 0);
            }
            if (::testing::Test::HasFailure())
                printf("make run's console:\n%s\n", ReadFile(runOut).c_str());
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        report);
    EXPECT_EQ(rc, 0) << ReadFile(report);
    std::error_code ec;
    if (!::testing::Test::HasFailure()) {
        fs::remove_all(clone, ec);
        fs::remove(report, ec);
    }
}

} // namespace
