// A camapp that the phone-app road reaches: camapp (host platform, its own
// sandbox root) in a network namespace of the test's own, logged in at a
// kite-master there under its UID, with kite-viewer and the other peers run
// in the same namespace; and the checks of what they receive and what the
// simulated card records.
#pragma once
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "executor_fixture.h"
#include "kcl_netns_fixture.h"

// "key=value" of a kite-viewer result line.
inline long Field(const std::string &out, const std::string &key)
{
    size_t at = out.rfind(" " + key + "=");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + key.size() + 2);
}

class RemoteApp : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        if (!NetnsUsable())
            GTEST_SKIP() << "needs root and network namespaces";
        ns = nsPrefix + std::to_string(getpid());
        ASSERT_EQ(AddMasterNetns(ns, "10.79.0.1"), "");
        made = true;
        master = std::make_unique<Peer>(In(BinDir() + "/kite-master --listen 10.79.0.1 < /dev/null"));
        ASSERT_TRUE(WaitOutput(*master, "ready")) << master->Output();
        ASSERT_TRUE(StartExecutor());
        // The settings files, so a test can choose the codecs first.
        ASSERT_EQ(system(("cd '" + root + "' && '" + BinDir() + "/camapp' --config-only >/dev/null 2>&1").c_str()), 0);
    }
    void TearDown() override
    {
        app.reset();
        master.reset();
        if (made)
            DelMasterNetns(ns);
        ExecutorTest::TearDown();
    }

    std::string In(const std::string &cmd) { return "exec ip netns exec " + ns + " " + cmd; }

    void SetCodecs(int main, int sub)
    {
        const std::string cfg = Path("/data/config/VideoCfg.CFG");
        int st = -1;
        RunCapture("jq '.MainStream.CompressionType=" + std::to_string(main) +
                       " | .SecondStream.CompressionType=" + std::to_string(sub) + "' '" + cfg + "' > '" + cfg +
                       ".new' && mv '" + cfg + ".new' '" + cfg + "'",
                   &st);
        ASSERT_EQ(st, 0);
    }

    // Starts camapp as cmd (after the realm's setting) from the sandbox root;
    // its console is kept there (camapp-console.log) when it ends.
    void StartApp(const std::string &cmd)
    {
        app = std::make_unique<Peer>("cd '" + root + "' && CAMAPP_KITE_REALM=kite.test " + cmd);
        app->KeepOutputAt(root + "/camapp-console.log");
    }

    // Starts camapp and waits until it is registered at the master; -> its UID.
    std::string StartCamera(const std::string &env = "")
    {
        StartApp(env + " " + In(BinDir() + "/camapp"));
        std::string uid;
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::string cfg = ReadFile(Path("/data/uid_mac/random_uid"));
                uid = cfg.substr(0, 20);
                return uid.size() == 20 && master->Output().find("register " + uid) != std::string::npos;
            },
            60000))
            << master->Output() << app->Output();
        return uid;
    }

    // The end of camapp's console and of its log file: the camera's side of
    // what a viewer reports as failed.
    std::string AppTail(size_t bytes = 8000) const
    {
        auto tail = [bytes](const std::string &s) { return s.size() > bytes ? s.substr(s.size() - bytes) : s; };
        return "\n--- camapp console (end) ---\n" + tail(app ? app->Output() : "") + "\n--- camapp log (end) ---\n" +
               tail(ReadFile(Path("/data/ipc.log")));
    }

    std::unique_ptr<Peer> Viewer(const std::string &args)
    {
        return std::make_unique<Peer>(In(BinDir() + "/kite-viewer --realm kite.test " + args));
    }

    // Live view for `seconds` into a folder of its own; -> the viewer's output.
    std::string Live(const std::string &uid, const std::string &dir, const std::string &extra = "", int seconds = 10)
    {
        std::filesystem::create_directories(dir);
        auto v = Viewer("live " + uid + " --seconds " + std::to_string(seconds) + " --out " + dir + " " + extra);
        EXPECT_EQ(v->Wait((seconds + 40) * 1000), 0) << v->Output();
        return v->Output();
    }

    static testing::AssertionResult Decodes(const std::string &file, const std::string &format)
    {
        int st = -1;
        std::string err =
            RunCapture("ffmpeg -nostdin -v error -xerror -f " + format + " -i '" + file + "' -f null - 2>&1", &st);
        if (st == 0 && err.empty())
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << file << ": " << err.substr(0, 2000);
    }

    // A card in the simulated slot (32 GB as the stand-ins report it): camapp
    // mounts it and records.
    void InsertCard()
    {
        std::ofstream(Path("/dev/mmcblk0")).flush();
        std::ofstream(Path("/dev/mmcblk0p1")).flush();
        std::filesystem::create_directories(Path("/tmp/standins"));
        std::ofstream(Path("/tmp/standins/statfs.total_mb")) << "32000\n";
    }

    // The finished recordings on the card by name: "DAY/HHMMSS-hhmmss-TTTT.mp4".
    std::vector<std::string> Finished()
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto &e : std::filesystem::recursive_directory_iterator(Path("/mnt/sdcard/video"), ec)) {
            std::string name = e.path().filename();
            if (e.is_regular_file() && name.size() == 22 && name.substr(7, 6) != "000000")
                out.push_back(e.path().parent_path().filename().string() + "/" + name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Decoded-frame checksums of a stream or file, in order. Frames as
    // stored: ffmpeg's constant-rate output would drop or repeat some around
    // a gap in the timestamps.
    static std::vector<std::string> FrameSums(const std::string &input, const std::string &format = "")
    {
        std::istringstream in(RunCapture("ffmpeg -nostdin -v error " + (format.empty() ? "" : "-f " + format + " ") +
                                         "-i '" + input +
                                         "' -map 0:v -fps_mode passthrough -f framemd5 - 2>/dev/null"));
        std::vector<std::string> sums;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            sums.push_back(line.substr(line.rfind(',') + 1));
        }
        return sums;
    }

    // The video samples' durations in seconds as the recording stores them,
    // in order (no B-frames: decoding order is display order). A decoded
    // frame's duration is the nominal frame time, which leaves out the gaps
    // a stalled sensor puts between frames.
    static std::vector<double> StoredDurations(const std::string &file)
    {
        std::istringstream in(RunCapture("ffprobe -v error -select_streams v:0 -show_entries packet=duration_time "
                                         "-of csv=p=0 '" +
                                         file + "' 2>/dev/null"));
        std::vector<double> seconds;
        for (double d; in >> d;)
            seconds.push_back(d);
        return seconds;
    }

    // Where `part` lies as one contiguous run inside `whole`; -1 when it does not.
    static long RunAt(const std::vector<std::string> &whole, const std::vector<std::string> &part)
    {
        if (part.empty())
            return -1;
        for (size_t at = 0; at + part.size() <= whole.size(); at++)
            if (std::equal(part.begin(), part.end(), whole.begin() + long(at)))
                return long(at);
        return -1;
    }

    // The recordings' frames, in order, from the one named on.
    std::vector<std::string> RecordedSums(const std::string &from, std::vector<double> *seconds = nullptr)
    {
        std::vector<std::string> all;
        for (auto &f : Finished())
            if (f >= from) {
                auto s = FrameSums(Path("/mnt/sdcard/video/" + f));
                all.insert(all.end(), s.begin(), s.end());
                if (seconds != nullptr) {
                    auto d = StoredDurations(Path("/mnt/sdcard/video/" + f));
                    seconds->insert(seconds->end(), d.begin(), d.end());
                }
            }
        return all;
    }

    std::string nsPrefix = "remoteapp-e2e-";
    std::string ns;
    bool made = false;
    std::unique_ptr<Peer> master, app;
};
