// The README's commands, run as a new user runs them: from a checkout, while
// `make run`, started as "Try it" says (its start line's settings), serves a
// fresh root in var/. Every ```sh block of README.md runs with bash -e and
// must end with status 0: first the blocks that need only the serving camera
// (kSideBySide) side by side, then the others in order (later sections build
// on earlier ones, as a reader's would). The checkout is a folder of links to
// the source tree and to the programs `make run` builds (the Makefile's
// RUN_TARGETS, and what the configure step puts beside them), with a var/ of
// its own: a command that needs a program only `make build` makes fails here
// as it does for a reader. Once every block has run, the camera is quiet
// again: over 20 s of its main stream, none of the failures of a camera left
// pointed at a stopped cloud. camapp, the run script and the commands share
// a network namespace of the test's own: port 554 and the LAN protocol's
// broadcasts (routed on its loopback) stay inside it, and a veth pair with
// an address stands for the PC's LAN, whose broadcast the phone app's search
// uses. They also share a /tmp of the test's own (a mount
// namespace), so the files the README names there are this run's alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_picture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The console lines of a camera whose cloud, object store and broker are
// gone (the cloud section's servers stopped, its settings left in place).
const char *const kCloudFailures[] = {"put file failed", "mqtt connect", "upload queue full", "alarm push failed",
                                      "cloud request failed"};

struct Block {
    std::string section; // the "## " or "### " heading above it
    std::string text;
};

// The sections whose blocks only read the serving camera (or do not use it)
// and leave nothing that another block reads: they run side by side before
// the others. One block of lan-client at most: its answers come to a fixed port.
const std::set<std::string> kSideBySide = {"### The streams (RTSP)", "### ONVIF", "### The LAN protocol (lan-client)",
                                           "### Detection and dettrack-run"};

// How a block ran.
struct Outcome {
    int status = -1;
    long long seconds = 0;
    std::string out; // its output and errors
};

// Runs the block's text from the checkout with bash -e, as block<index>.sh.
Outcome RunBlock(const std::string &clone, size_t index, const std::string &text)
{
    const std::string script = "block" + std::to_string(index) + ".sh";
    std::ofstream(clone + "/" + script) << text;
    Outcome o;
    const auto began = std::chrono::steady_clock::now();
    o.out = RunCapture("cd '" + clone + "' && timeout 240 bash -e " + script + " 2>&1", &o.status);
    o.seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    return o;
}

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

// The settings of the start line of "## Try it": its indented line that ends
// with "make run", as NAME=value words before it. -> false when there is no
// such line or a word before "make run" is not a setting.
bool StartLine(const std::string &path, std::vector<std::pair<std::string, std::string>> *settings)
{
    std::istringstream in(ReadFile(path));
    std::string line, section;
    int found = 0;
    for (; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0)
            section = line;
        const std::string tail = "make run";
        if (section != "## Try it" || line.rfind("    ", 0) != 0 || line.size() < tail.size() ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        found++;
        std::istringstream words(line.substr(0, line.size() - tail.size()));
        for (std::string word; words >> word;) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos || eq == 0)
                return false;
            settings->emplace_back(word.substr(0, eq), word.substr(eq + 1));
        }
    }
    return found == 1;
}

// The words of the Makefile's "RUN_TARGETS = ..." line: what `make run` builds.
std::vector<std::string> RunTargets()
{
    std::istringstream in(ReadFile(SourceDir() + "/Makefile"));
    std::vector<std::string> targets;
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (line.rfind("RUN_TARGETS", 0) != 0 || eq == std::string::npos || line.find_first_not_of(' ', 11) != eq)
            continue;
        std::istringstream words(line.substr(eq + 1));
        for (std::string word; words >> word;)
            targets.push_back(word);
    }
    return targets;
}

// The entries of build/bin that no build rule makes: the configure step,
// which `make run` runs first, puts them there (the stand-ins, fake-cloud).
// -> false when the build tree's rules cannot be read.
bool ConfiguredBinEntries(std::set<std::string> *entries)
{
    int status = -1;
    const std::string rules =
        RunCapture(std::string("'") + CAM_MAKE_PROGRAM + "' -C '" + BuildDir() + "' -t targets all", &status);
    if (status != 0)
        return false;
    std::set<std::string> built;
    std::istringstream in(rules);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("bin/", 0) == 0)
            built.insert(line.substr(4, line.find_first_of("/:", 4) - 4));
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(BuildDir() + "/bin", ec))
        if (built.count(entry.path().filename()) == 0)
            entries->insert(entry.path().filename());
    return !built.empty() && !ec;
}

// The README's bullet that opens with `opening`, its lines joined by spaces
// ("" when there is none).
std::string Bullet(const std::string &readme, const std::string &opening)
{
    std::istringstream in(readme);
    std::string text;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (inside && (line.empty() || line.rfind("- ", 0) == 0))
            break;
        if (line.rfind(opening, 0) == 0)
            inside = true;
        if (inside)
            text += line + " ";
    }
    return text;
}

// What `make run` puts in build/bin: the programs of RUN_TARGETS and the
// configure step's entries.
testing::AssertionResult MakeRunBin(std::set<std::string> *bin)
{
    const std::vector<std::string> targets = RunTargets();
    if (targets.empty())
        return testing::AssertionFailure() << "no RUN_TARGETS line in the Makefile";
    if (!ConfiguredBinEntries(bin))
        return testing::AssertionFailure() << "the build tree's rules could not be listed";
    for (const std::string &target : targets) {
        if (!fs::exists(BuildDir() + "/bin/" + target))
            return testing::AssertionFailure() << "RUN_TARGETS names " << target << ", which is not in build/bin";
        bin->insert(target);
    }
    return testing::AssertionSuccess();
}

// The README names the programs `make run` builds, and a program it names
// in build/bin is one that `make run` builds: "Try it" and its prose never
// send a reader to a program only `make build` makes.
TEST(ReadmeCommands, MakeRunBuildsWhatTheReadmeNames)
{
    std::set<std::string> bin;
    ASSERT_TRUE(MakeRunBin(&bin));
    const std::string readme = ReadFile(SourceDir() + "/README.md");
    const std::string bullet = Bullet(readme, "- `make run` builds");
    ASSERT_FALSE(bullet.empty()) << "the README has no bullet that says what `make run` builds";
    for (const std::string &target : RunTargets())
        EXPECT_NE(bullet.find("`" + target + "`"), std::string::npos) << target << " missing from: " << bullet;
    for (size_t open = bullet.find('`'); open != std::string::npos;) {
        const size_t close = bullet.find('`', open + 1);
        if (close == std::string::npos)
            break;
        const std::string word = bullet.substr(open + 1, close - open - 1);
        EXPECT_TRUE(!fs::exists(BuildDir() + "/bin/" + word) || bin.count(word) != 0)
            << "the README says `make run` builds " << word << ": not in RUN_TARGETS";
        open = bullet.find('`', close + 1);
    }
    const std::string named = "build/bin/", nameChars = "abcdefghijklmnopqrstuvwxyz0123456789_.-";
    std::set<std::string> unbuilt;
    for (size_t at = readme.find(named); at != std::string::npos; at = readme.find(named, at + 1)) {
        const size_t from = at + named.size();
        const std::string name = readme.substr(from, readme.find_first_not_of(nameChars, from) - from);
        if (!name.empty() && bin.count(name) == 0)
            unbuilt.insert(name);
    }
    for (const std::string &name : unbuilt)
        ADD_FAILURE() << "the README names build/bin/" << name << ", which `make run` does not build";
}

// A block keeps its files in a folder of its own (`mktemp -d`), never at a
// fixed path of /tmp: blocks run side by side, and a reader's /tmp may
// already hold a file of that name from another run or another user.
TEST(ReadmeCommands, NoBlockWritesAFixedPathOfTmp)
{
    for (const Block &block : ShellBlocks(SourceDir() + "/README.md"))
        for (size_t at = block.text.find("/tmp/"); at != std::string::npos; at = block.text.find("/tmp/", at + 1))
            if (at == 0 || !(isalnum(static_cast<unsigned char>(block.text[at - 1])) || block.text[at - 1] == '_'))
                ADD_FAILURE() << block.section << " names "
                              << block.text.substr(at, block.text.find_first_of(" \n'\"", at) - at);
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

// Ends every process of this network namespace but the caller: what a block
// left running (a master it started before it failed) must not outlive the test.
void KillTheRestOfTheNetns()
{
    std::error_code ec;
    const fs::path own = fs::read_symlink("/proc/self/ns/net", ec);
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid())
            continue;
        std::error_code gone;
        if (fs::read_symlink(entry.path() / "ns/net", gone) == own && !gone)
            kill(std::stoi(name), SIGKILL);
    }
}

TEST(ReadmeCommands, EveryShellBlockRunsAsWritten)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "port 554 and the LAN broadcasts need a network namespace of the test's own";
    const std::string readme = SourceDir() + "/README.md";
    const std::vector<Block> blocks = ShellBlocks(readme);
    ASSERT_GE(blocks.size(), 6u);
    for (const std::string &section : kSideBySide)
        ASSERT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](const Block &b) { return b.section == section; }))
            << section << " has no ```sh block: is kSideBySide behind the README?";
    std::vector<std::pair<std::string, std::string>> settings;
    ASSERT_TRUE(StartLine(readme, &settings)) << "\"## Try it\" needs one indented \"... make run\" line";
    std::set<std::string> bin;
    ASSERT_TRUE(MakeRunBin(&bin));

    // Outside the test's mount namespace the run's /tmp is <dir>/, its
    // checkout <dir>/clone.
    char tmpl[] = "/tmp/camapp-readme-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, report = dir + ".report", clone = "/tmp/clone";

    const int rc = RunInOwnNetns(
        [&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return 3;
            // A checkout (or build) under /tmp would vanish behind the run's
            // own /tmp: held open first (in this mount namespace, which a
            // bind takes its source from), then bound back at its own path.
            std::vector<std::pair<int, std::string>> keep;
            const std::string source = fs::canonical(SourceDir()), build = fs::canonical(BuildDir());
            for (const std::string &path : {source, build})
                if (path.rfind("/tmp/", 0) == 0 && (keep.empty() || path.rfind(keep[0].second + "/", 0) != 0))
                    keep.emplace_back(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), path);
            if (mount(dir.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0)
                return 3;
            for (const auto &[fd, path] : keep) {
                std::error_code ec;
                fs::create_directories(path, ec);
                if (fd < 0 || mount(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.c_str(), nullptr,
                                    MS_BIND | MS_REC, nullptr) != 0)
                    return 3;
            }
            fs::create_directories(clone + "/build/bin");
            for (const std::string &name : bin)
                fs::create_symlink(fs::path(BuildDir()) / "bin" / name, clone + "/build/bin/" + name);
            for (const char *name : {"scripts", "tests", "tools", "README.md"})
                fs::create_symlink(fs::path(SourceDir()) / name, clone + "/" + name);
            if (system("set -e; ip route add 255.255.255.255/32 dev lo; ip link add lan0 type veth peer name lan1; "
                       "ip addr add 10.78.0.1/24 dev lan0; ip link set lan0 up; ip link set lan1 up") != 0)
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
                for (const auto &[name, value] : settings)
                    setenv(name.c_str(), value.c_str(), 1);
                // No block pins the picture's size: the small test picture
                // serves them (see "Running" in the README).
                setenv("CAMAPP_HOST_PICTURE", kTestPicture, 1);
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
            std::vector<Outcome> outcomes(blocks.size());
            if (serving) {
                std::vector<std::thread> beside;
                for (size_t i = 0; i < blocks.size(); i++)
                    if (kSideBySide.count(blocks[i].section) != 0)
                        beside.emplace_back([&, i] { outcomes[i] = RunBlock(clone, i, blocks[i].text); });
                for (std::thread &t : beside)
                    t.join();
                for (size_t i = 0; i < blocks.size(); i++)
                    if (kSideBySide.count(blocks[i].section) == 0)
                        outcomes[i] = RunBlock(clone, i, blocks[i].text);
            }
            for (size_t i = 0; serving && i < blocks.size(); i++) {
                const Outcome &o = outcomes[i];
                EXPECT_EQ(o.status, 0) << blocks[i].section << "\n" << blocks[i].text << "---\n" << o.out;
                printf("%s (%lld s)\n%s---\n%s\n", blocks[i].section.c_str(), o.seconds, blocks[i].text.c_str(),
                       o.out.c_str());
            }
            if (serving) {
                // The camera as the README leaves it, over 20 s of its main
                // stream (25 fps), counted from the end of the last block. A
                // camapp that a block restarted may still be on its way up
                // and starts its count again: a count below the last one
                // read is counted from zero.
                const size_t end = ReadFile(runOut).size();
                long last = std::max(0L, HostEncodedFrames(clone + "/var")), made = 0;
                auto frames = [&] {
                    const long now = std::max(0L, HostEncodedFrames(clone + "/var"));
                    made += now >= last ? now - last : now;
                    last = now;
                    return made;
                };
                EXPECT_TRUE(WaitFor([&] { return frames() >= 500; }, 180))
                    << "the camera made " << made << " frames after the last block";
                std::istringstream after(ReadFile(runOut).substr(end));
                std::string failing;
                for (std::string line; std::getline(after, line);)
                    if (std::any_of(std::begin(kCloudFailures), std::end(kCloudFailures),
                                    [&](const char *failure) { return line.find(failure) != std::string::npos; }))
                        failing += line + "\n";
                EXPECT_EQ(failing, "") << "the README leaves the camera failing";
            }
            kill(-run, SIGINT);
            int st = 0;
            if (!WaitFor([&] { return waitpid(run, &st, WNOHANG) == run; }, 30)) {
                kill(-run, SIGKILL);
                waitpid(run, &st, 0);
            }
            KillTheRestOfTheNetns();
            if (::testing::Test::HasFailure())
                printf("make run's console:\n%s\n", ReadFile(runOut).c_str());
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        report);
    // Each block's time and output: a slow or failing step shows.
    printf("%s", ReadFile(report).c_str());
    EXPECT_EQ(rc, 0) << "(the blocks' report is above)";
    std::error_code ec;
    if (!::testing::Test::HasFailure()) {
        fs::remove_all(dir, ec);
        fs::remove(report, ec);
    }
}

} // namespace
