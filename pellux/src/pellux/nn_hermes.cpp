// Detector engine host.
#include "pellux/nn_hermes.h"

#include "pellux/ax_core.h"
#include "pellux/buffer_pool.h"
#include "px_log.h"

#include <cstdio>
#include <cstring>
#include <sys/prctl.h>

namespace {
// Hosts a detector engine on its own thread and passes it frames and configuration from callers.
// nn_hermes_open builds the engine through a factory and starts the thread, nn_hermes_cmd queues
// frames or leaves a new configuration, and nn_hermes_close stops the thread before taking
// everything down. The state moves from 1 (running) to 2 (stop requested) to 3 (thread done);
// close sets 2 and the thread answers with 3.
const char *const kTag = "HERMES";
}

struct nn_ctrl_engine_t {
    nn_state_t state;
    int config_len;
    // Latest configuration from the callers, guarded by config_mutex. The thread copies it into
    // config, the block the engine was created with.
    void *pending;
    void *config;
    hermes_engine_t *engine;
    char name[64];
    multi_queue_t frames;
    pthread_mutex_t config_mutex;
    unsigned long thread;
    int idle_ms;
};

namespace {

void *EngineThread(void *arg) {
    auto *h = static_cast<nn_ctrl_engine_t *>(arg);
    char tname[96];
    std::snprintf(tname, sizeof tname, "%s det thread", h->name);
    char shortname[16] = {0};
    // Copies 15 bytes and leaves the last one zero: "detector det thread" becomes "detector det
    // th".
    std::memcpy(shortname, tname, sizeof shortname - 1);  // the system keeps 15 characters
    prctl(PR_SET_NAME, shortname);
    PX_LOG(kTag, "%s begin", tname);
    hermes_engine_t *e = h->engine;
    while (true) {
        int st = nn_get_state(&h->state);
        pthread_mutex_lock(&h->config_mutex);
        // Done between frames, so the host does not change the configuration in the middle of
        // process. Of several updates arriving within one pass, only the last is seen.
        std::memcpy(h->config, h->pending, size_t(h->config_len));
        pthread_mutex_unlock(&h->config_mutex);
        if (st == 1) {
            // The wait is limited so that the loop gets back to checking the state and
            // configuration when no frames arrive.
            void *frame = multi_dequeue(&h->frames, 200);
            if (frame) {
                e->process(e, frame, get_time_ms());
                e->result(e, frame, get_time_ms());
            } else {
                nn_sleepms(h->idle_ms);
            }
        } else if (st == 2) {
            break;
        } else {
            PX_LOG(kTag, "waiting %s to start", h->name);
            nn_sleepms(h->idle_ms);
        }
    }
    PX_LOG(kTag, "terminating %s", tname);
    // Drain until a wait yields nothing (a wake-up of close counts as nothing).
    while (void *frame = multi_dequeue(&h->frames, 100)) e->result(e, frame);
    // Must stay the last use of h, because nn_hermes_close starts tearing the host down once it
    // reads 3.
    nn_set_state(&h->state, 3);
    return nullptr;
}

// Frees only the memory blocks; the engine, queue, mutex and state must be shut down beforehand.
void FreeHost(nn_ctrl_engine_t *h) {
    AX_FREE_RECORD(h->pending);
    AX_FREE_RECORD(h->config);
    AX_FREE_RECORD(h);
}

}  // namespace

extern "C" {

nn_ctrl_engine_t *nn_hermes_open(hermes_open_func factory, void *config, int config_len) {
    if (!factory || config_len < 0 || (config_len > 0 && !config)) return nullptr;
    auto *h = static_cast<nn_ctrl_engine_t *>(AX_MALLOC_RECORD(sizeof(nn_ctrl_engine_t)));
    if (!h) return nullptr;
    h->config_len = config_len;
    // At least one byte is requested, so a null result means failure even for an empty
    // configuration.
    h->pending = AX_MALLOC_RECORD(config_len > 0 ? config_len : 1);
    h->config = AX_MALLOC_RECORD(config_len > 0 ? config_len : 1);
    if (!h->pending || !h->config) {
        FreeHost(h);
        return nullptr;
    }
    if (config_len > 0) {
        std::memcpy(h->pending, config, size_t(config_len));
        std::memcpy(h->config, config, size_t(config_len));
    }
    h->idle_ms = 5;
    // The engine gets the host's copy, not the caller's pointer, so later updates written into
    // that block reach an engine that keeps the pointer.
    h->engine = factory(h->config);
    if (!h->engine) {
        FreeHost(h);
        return nullptr;
    }
    hermes_engine_t *e = h->engine;
    std::memcpy(h->name, e->name, sizeof h->name);
    // Ends the name even if the engine filled all 64 bytes.
    h->name[sizeof h->name - 1] = 0;
    if (e->frame_size <= 0 || e->frame_size >= 1024 * 128 || !e->process || !e->result || !e->close) {
        PX_LOG(kTag, "in_data_size > 0 && in_data_size < 1024 * 128");
        if (e->close) e->close(e);
        FreeHost(h);
        return nullptr;
    }
    if (multi_queue_init(&h->frames, 1, e->frame_size) != 0) {
        e->close(e);
        FreeHost(h);
        return nullptr;
    }
    pthread_mutex_init(&h->config_mutex, nullptr);
    nn_state_init(&h->state);
    // Set before the thread starts, so that its first pass already takes frames.
    nn_set_state(&h->state, 1);
    if (nn_thread_init(&h->thread, EngineThread, h, 0x8000, 20) != 0) {
        PX_LOG(kTag, "create thread failed");
        e->close(e);
        nn_state_release(&h->state);
        pthread_mutex_destroy(&h->config_mutex);
        multi_queue_deinit(&h->frames);
        FreeHost(h);
        return nullptr;
    }
    return h;
}

// The command numbers come from the engine itself. Anything that is neither its configuration nor
// its frame command goes to custom, which runs on the caller's thread, possibly while process is
// running. The result is always 0.
int nn_hermes_cmd(nn_ctrl_engine_t *h, int cmd, void *data) {
    if (!h) return 0;
    hermes_engine_t *e = h->engine;
    if (cmd == e->set_config_cmd) {
        if (!data) return 0;
        pthread_mutex_lock(&h->config_mutex);
        // data must point to at least config_len bytes, the length given at open.
        std::memcpy(h->pending, data, size_t(h->config_len));
        pthread_mutex_unlock(&h->config_mutex);
    } else if (cmd == e->push_frame_cmd) {
        if (data) multi_queue_in(&h->frames, data);
    } else if (e->custom) {
        e->custom(e, cmd, data);
    } else {
        PX_LOG(kTag, "no custom cmd !");
    }
    return 0;
}

// Blocks until the engine thread has finished, and h is invalid afterwards. Called from an engine
// callback on that thread it would wait forever.
void nn_hermes_close(nn_ctrl_engine_t *h) {
    PX_LOG(kTag, "ax project closing");
    if (!h) return;
    nn_set_state(&h->state, 2);
    while (nn_get_state(&h->state) != 3) {
        // Signals on each round, as the thread may be waiting in the queue again.
        multi_queue_signal(&h->frames);
        PX_LOG(kTag, "waiting %s thread stopped", h->name);
        nn_sleepms(20);
    }
    PX_LOG(kTag, "%s det engine stopped", h->name);
    nn_thread_exit(&h->thread);
    h->engine->close(h->engine);
    nn_state_release(&h->state);
    pthread_mutex_destroy(&h->config_mutex);
    multi_queue_deinit(&h->frames);
    FreeHost(h);
}
}
