// Remote commands as a viewer sends them: Kite_RunCmd on the server end of
// two in-process AV endpoints (simulated session), the replies read at the
// viewer end as it receives them. The camera's settings are the LAN tests'
// known camera under the test's own root, with its own command executor.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "av_sim_link.h"
#include "camera_clock.h"
#include "Cfg_Alarm.h"
#include "executor_fixture.h"
#include "KiteAV_legacy.h"
#include "Kite_ProcRcvCmd.h"
#include "kiteav_api.h"
#include "lan_test_util.h"
#include "test_support.h"

using Bytes = std::vector<uint8_t>;

struct KiteReply {
    int code = -1; // -1: none came
    Bytes data;
};

inline Bytes Le32Bytes(std::initializer_list<uint32_t> words)
{
    Bytes out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

inline Bytes Zeros(size_t n) { return Bytes(n, 0); }

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A text field of n bytes, zero padded.
inline Bytes Text(const std::string &s, size_t n)
{
    Bytes out(n, 0);
    memcpy(out.data(), s.data(), std::min(n, s.size()));
    return out;
}

// A query or a setter: the request, the reply the viewer gets (code -1:
// none), and what a settings file holds afterwards.
struct Exchange {
    const char *name;
    uint32_t code;
    Bytes request;
    int replyCode;
    Bytes reply;
    const char *file = nullptr; // settings file that must hold key: value
    const char *key = nullptr;
    const char *value = nullptr;
};

inline void PrintTo(const Exchange &e, std::ostream *os) { *os << e.name; }

// Text at `at` in a zeroed request of `size` bytes (raw: no NUL added).
inline Bytes TextAt(Bytes base, size_t at, const std::string &text)
{
    if (base.size() < at + text.size())
        base.resize(at + text.size());
    memcpy(base.data() + at, text.data(), text.size());
    return base;
}

inline Bytes Float32(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return Le32Bytes({bits});
}

// One privacy-cover record as the app sends and reads it.
inline Bytes Cover(uint32_t a, uint32_t b, float x, float y, float w, float h)
{
    return Concat({Le32Bytes({a, b}), Float32(x), Float32(y), Float32(w), Float32(h)});
}

// A voice request: URL at 4, sound number at 516, enter/leave at 517.
inline Bytes Voice(const std::string &url, uint8_t sound, uint8_t leave = 0)
{
    Bytes r = TextAt(Zeros(518), 4, url);
    r[516] = sound;
    r[517] = leave;
    return r;
}

class KiteCmdTest : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        clockOffsetUs = HostClockOffsetUs();
        ASSERT_TRUE(StartExecutor());
        LoadLanCamera();
        AlarmCfgLoadDef();
        AvSimStart(AvSimConfig{});
        ASSERT_EQ(avInitialize(avChannels), avChannels);
        auto srv = std::async(std::launch::async, [] {
            int resend = 0;
            return avServStart3(0, Accept, 5, 0, 0, &resend);
        });
        uint32_t type = 0;
        int resend = 0;
        client = avClientStart2(1, "admin", "secret", 3, &type, 0, &resend);
        server = srv.get();
        ASSERT_GE(client, 0);
        ASSERT_GE(server, 0);
        channel.avIndex = server;
        session.sID = 0;
        session.channelCount = 1;
        session.channels = &channel;
    }
    void TearDown() override
    {
        if (server >= 0)
            avServStop(server);
        if (client >= 0)
            avClientStop(client);
        avDeInitialize();
        AvSimStop();
        // A zone change or a time set moved the clock: the next test starts at the PC's time.
        RestoreCameraClock(clockOffsetUs);
        ExecutorTest::TearDown();
    }

    // The request in a cleared 1025-byte receive buffer, as the channel thread hands it over.
    int Run(uint32_t code, const Bytes &request = {})
    {
        uint8_t buf[1025] = {};
        size_t n = std::min<size_t>(request.size(), 1024);
        std::copy_n(request.begin(), n, buf);
        return Kite_RunCmd(server, buf, int(n), int(code), &session);
    }
    // The next reply at the viewer, or code -1 when none comes within waitMs.
    KiteReply Reply(int waitMs = 3000)
    {
        KiteReply r;
        uint8_t buf[1024];
        uint32_t type = 0;
        int n = avRecvIOCtrl(client, &type, buf, sizeof buf, waitMs);
        if (n >= 0) {
            r.code = int(type);
            r.data.assign(buf, buf + n);
        }
        return r;
    }
    std::string Settings(const char *file) const { return ReadFile(Path(std::string("/data/config/") + file)); }
    bool Saved(const char *file, const std::string &key, const std::string &value, int waitS = 30) const
    {
        return SavedSetting(Path(std::string("/data/config/") + file), key, value, waitS);
    }
    // Runs the command and tells whether the file held key: value when the
    // camera handed its first reply to the session (none: false), which is
    // before the viewer can have it.
    bool SavedWhenAnswered(uint32_t code, const Bytes &request, const char *file, const std::string &key,
                           const std::string &value)
    {
        std::atomic<int> replies{0};
        std::atomic<bool> saved{false};
        AvSimDropIf([&](int from, const uint8_t *p, int len) {
            if (from == kCameraEnd && len >= AV_LEGACY_HEADER_SIZE && p[1] == AVT_IOCTRL && replies++ == 0)
                saved = Saved(file, key, value, 0);
            return false;
        });
        Run(code, request);
        AvSimDropIf({});
        return replies > 0 && saved;
    }

    // A setter answers once its file holds the value: an answer that says a
    // setting is set must survive a power cut right after it. Only an
    // exchange that changes the file is timed so: a query or a refusal finds
    // the value already there, and could not fail.
    void Check(const Exchange &e)
    {
        if (e.file != nullptr && e.replyCode >= 0 && !Saved(e.file, e.key, e.value, 0)) {
            EXPECT_TRUE(SavedWhenAnswered(e.code, e.request, e.file, e.key, e.value)) << "answered before its save";
        } else {
            Run(e.code, e.request);
        }
        KiteReply r = Reply(e.replyCode < 0 ? 300 : 3000);
        EXPECT_EQ(r.code, e.replyCode);
        EXPECT_EQ(r.data, e.reply);
        if (e.file != nullptr) {
            EXPECT_TRUE(Saved(e.file, e.key, e.value)) << Settings(e.file);
        }
    }

    static int Accept(char *account, char *password)
    {
        return std::string(account) == "admin" && std::string(password) == "secret" ? 1 : 0;
    }

    static constexpr int kCameraEnd = 0; // the simulated session's end the server started on (SID 0)
    int avChannels = 4;                  // AV channels both ends may open together
    int64_t clockOffsetUs = 0;
    int server = -1;
    int client = -1;
    KiteAvChannel channel;
    KiteSessionClient session;
};
