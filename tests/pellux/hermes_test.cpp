// Detector engine host: newest frame wins, configuration per turn, close.
#include "pellux/nn_hermes.h"
#include "pellux_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

enum { kSetConfig = 1, kPushFrame = 2 };

struct Frame {
    int id;
};
struct Config {
    int level;
};

// How long a wait for an event lasts before the case counts it as never
// coming: a safety net only, far beyond what a starved process needs.
constexpr std::chrono::seconds kSafety{30};

// A test engine that takes 80 ms per frame, or holds each frame until the
// test lets it go, and records what it saw.
struct SlowEngine {
    hermes_engine_t desc{};
    Config *config = nullptr;
    std::mutex mu;
    std::condition_variable changed; // busy set, or held frames let go
    bool hold = false;               // set before open
    bool let_go = false;
    std::vector<int> processed, results, drained;
    std::vector<std::pair<int, int>> config_seen;  // at start and end of a frame
    std::atomic<bool> busy{false};
    std::atomic<int> closes{0};
    std::atomic<bool> closed_while_busy{false};
    int frame_size = sizeof(Frame);

    // True once the engine works on a frame.
    bool AwaitBusy()
    {
        std::unique_lock<std::mutex> l(mu);
        return changed.wait_for(l, kSafety, [&] { return busy.load(); });
    }
    void LetGo()
    {
        {
            std::lock_guard<std::mutex> l(mu);
            let_go = true;
        }
        changed.notify_all();
    }
};

SlowEngine *g_engine = nullptr;

int Process(hermes_engine_t *, void *frame, double) {
    SlowEngine *e = g_engine;
    {
        std::lock_guard<std::mutex> l(e->mu);
        e->busy = true;
    }
    e->changed.notify_all();
    int before = e->config->level;
    if (e->hold) {
        std::unique_lock<std::mutex> l(e->mu);
        e->changed.wait_for(l, kSafety, [&] { return e->let_go; });
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    std::lock_guard<std::mutex> l(e->mu);
    e->processed.push_back(static_cast<Frame *>(frame)->id);
    e->config_seen.emplace_back(before, e->config->level);
    return 0;
}

int Result(hermes_engine_t *, void *frame, ...) {
    SlowEngine *e = g_engine;
    std::lock_guard<std::mutex> l(e->mu);
    e->results.push_back(static_cast<Frame *>(frame)->id);
    e->busy = false;
    return 0;
}

int Close(hermes_engine_t *) {
    g_engine->closed_while_busy = g_engine->busy.load();
    g_engine->closes++;
    return 0;
}

hermes_engine_t *Factory(void *config) {
    SlowEngine *e = g_engine;
    e->config = static_cast<Config *>(config);
    e->desc.process = Process;
    e->desc.close = Close;
    e->desc.result = Result;
    std::strcpy(e->desc.name, "slowdetector-with-a-long-name");
    e->desc.set_config_cmd = kSetConfig;
    e->desc.push_frame_cmd = kPushFrame;
    e->desc.frame_size = e->frame_size;
    return &e->desc;
}

hermes_engine_t *NoEngine(void *) { return nullptr; }

void WaitFor(const std::function<bool()> &cond) {
    for (int i = 0; i < 300 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class PxHermes : public ::testing::Test {
protected:
    void SetUp() override { g_engine = &engine; }
    SlowEngine engine;
};

TEST_F(PxHermes, SlowEngineGetsTheNewestFrame) {
    Config c{1};
    nn_ctrl_engine_t *h = nn_hermes_open(Factory, &c, sizeof c);
    ASSERT_NE(h, nullptr);
    Frame f{1};
    nn_hermes_cmd(h, kPushFrame, &f);
    WaitFor([&] { return engine.busy.load(); });
    for (int i = 2; i <= 10; i++) {
        f.id = i;
        nn_hermes_cmd(h, kPushFrame, &f);  // the host copies: f may change at once
    }
    WaitFor([&] {
        std::lock_guard<std::mutex> l(engine.mu);
        return engine.results.size() == 2;
    });
    nn_hermes_close(h);
    EXPECT_EQ(engine.processed, (std::vector<int>{1, 10}));
    EXPECT_EQ(engine.results, (std::vector<int>{1, 10}));
    EXPECT_EQ(engine.closes, 1);
}

TEST_F(PxHermes, ConfigurationChangesBetweenFramesOnly) {
    Config c{1};
    nn_ctrl_engine_t *h = nn_hermes_open(Factory, &c, sizeof c);
    c.level = 99;  // the host keeps its own copies
    Frame f{1};
    nn_hermes_cmd(h, kPushFrame, &f);
    WaitFor([&] { return engine.busy.load(); });
    Config next{2};
    nn_hermes_cmd(h, kSetConfig, &next);
    WaitFor([&] { return !engine.busy.load(); });
    f.id = 2;
    nn_hermes_cmd(h, kPushFrame, &f);
    WaitFor([&] {
        std::lock_guard<std::mutex> l(engine.mu);
        return engine.results.size() == 2;
    });
    nn_hermes_close(h);
    ASSERT_EQ(engine.config_seen.size(), 2u);
    EXPECT_EQ(engine.config_seen[0], std::make_pair(1, 1));
    EXPECT_EQ(engine.config_seen[1], std::make_pair(2, 2));
}

TEST_F(PxHermes, CloseWhileBusyEndsCleanly) {
    Config c{1};
    ClearLogs();
    engine.hold = true;
    nn_ctrl_engine_t *h = nn_hermes_open(Factory, &c, sizeof c);
    ASSERT_NE(h, nullptr);
    Frame f{1};
    nn_hermes_cmd(h, kPushFrame, &f);
    EXPECT_TRUE(engine.AwaitBusy());
    f.id = 2;
    nn_hermes_cmd(h, kPushFrame, &f);
    // Frame 1 is let go only once close has asked the thread to stop (its
    // first wait for the stop is logged after that), so frame 2 is still
    // waiting at the stop however slowly either thread runs.
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    std::thread closer([&] {
        nn_hermes_close(h);
        done.set_value();
    });
    EXPECT_TRUE(WaitForLog("waiting slowdetector-with-a-long-name thread stopped"));
    engine.LetGo();
    // Close then ends by itself (one that never ends hangs at the join, after
    // this failure).
    EXPECT_EQ(returned.wait_for(kSafety), std::future_status::ready) << "close did not end";
    closer.join();
    EXPECT_EQ(engine.processed, std::vector<int>{1});  // the waiting frame is never processed
    EXPECT_EQ(engine.closes, 1);
    EXPECT_FALSE(engine.closed_while_busy);
    EXPECT_EQ(CountLogs("slowdetector-with-a-long-name det engine stopped"), 1);
    EXPECT_EQ(CountLogs("terminating slowdetector-with-a-long-name det thread"), 1);
}

TEST_F(PxHermes, FrameSizeOutOfRangeIsRefused) {
    Config c{1};
    for (int size : {0, 131072}) {
        engine.frame_size = size;
        engine.closes = 0;
        EXPECT_EQ(nn_hermes_open(Factory, &c, sizeof c), nullptr) << size;
        EXPECT_EQ(engine.closes, 1);  // the engine is closed again
    }
    engine.frame_size = 131071;
    nn_ctrl_engine_t *h = nn_hermes_open(Factory, &c, sizeof c);
    EXPECT_NE(h, nullptr);
    nn_hermes_close(h);
    EXPECT_EQ(nn_hermes_open(NoEngine, &c, sizeof c), nullptr);
}

TEST_F(PxHermes, UnknownCommandsAndNullClose) {
    Config c{1};
    nn_ctrl_engine_t *h = nn_hermes_open(Factory, &c, sizeof c);
    ClearLogs();
    EXPECT_EQ(nn_hermes_cmd(h, 77, nullptr), 0);
    EXPECT_EQ(CountLogs("no custom cmd !"), 1);
    nn_hermes_close(h);
    ClearLogs();
    nn_hermes_close(nullptr);
    ASSERT_EQ(Logs().size(), 1u);
    EXPECT_EQ(Logs()[0].text, "ax project closing");
    EXPECT_EQ(Logs()[0].tag, "HERMES");
}

}  // namespace
