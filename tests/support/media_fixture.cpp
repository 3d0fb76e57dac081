#include "media_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "root_path.h"

void MediaRoot::SetUp()
{
    TempRoot::SetUp();
    VideoCfgLoadDef();
}

void MediaRoot::TearDown()
{
    if (executor > 0) {
        kill(executor, SIGTERM);
        waitpid(executor, nullptr, 0);
    }
    TempRoot::TearDown();
}

void MediaRoot::UseSmallStreams()
{
    runVideoCfg.MainStream.CompressionType = 264;
    runVideoCfg.MainStream.Width = 640;
    runVideoCfg.MainStream.Height = 360;
    runVideoCfg.SecondStream.CompressionType = 265;
    runVideoCfg.SecondStream.Width = 320;
    runVideoCfg.SecondStream.Height = 180;
    runVideoCfg.ThirdStream.CompressionType = 264;
    runVideoCfg.ThirdStream.Width = 352;
    runVideoCfg.ThirdStream.Height = 288;
}

void MediaRoot::StartExecutor()
{
    executor = fork();
    if (executor == 0) {
        std::string exe = BinDir() + "/camapp-exec";
        execl(exe.c_str(), exe.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(executor, 0);
}

std::string MediaRoot::ReadFile(const std::string &abs) const
{
    std::ifstream in(Path(abs), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void MediaRoot::WriteFile(const std::string &abs, const std::vector<uint8_t> &bytes) const
{
    std::ofstream out(Path(abs), std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

bool MakeAlawFile(const std::string &path, size_t bytes)
{
    int status = -1;
    RunCapture("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=8000:duration=" +
                   std::to_string(double(bytes) / 8000 + 0.5) + " -ac 1 -ar 8000 -f alaw '" + path + "' 2>&1",
               &status);
    std::error_code ec;
    if (status != 0 || std::filesystem::file_size(path, ec) < bytes)
        return false;
    std::filesystem::resize_file(path, bytes, ec);
    return !ec;
}
