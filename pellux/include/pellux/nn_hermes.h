// Detector engine host: runs one detector engine on a thread of its own. The
// caller supplies the engine's factory and configuration; frames pushed while
// the engine is busy replace the one waiting, so a slow engine always works
// on the newest frame. The configuration the engine reads is refreshed from
// the caller's latest copy, in one piece, before every turn of the thread.
#pragma once

extern "C" {

struct hermes_engine_t;
typedef int (*hermes_process_func)(hermes_engine_t *e, void *frame, double now_ms);
typedef int (*hermes_close_func)(hermes_engine_t *e);
// now_ms is passed after a process call; frames drained at stop get no time.
typedef int (*hermes_result_func)(hermes_engine_t *e, void *frame, ...);
typedef int (*hermes_custom_func)(hermes_engine_t *e, int cmd, void *data);

// Filled and owned by the engine.
struct hermes_engine_t {
    hermes_process_func process;
    hermes_close_func close;  // frees the engine; called once, after the thread ended
    hermes_result_func result;
    hermes_custom_func custom;  // may be null
    void *reserved;
    char name[64];
    int set_config_cmd;
    int push_frame_cmd;
    int frame_size;  // 1 .. 131071 bytes
};

// Makes the engine from the engine's configuration copy; null when it cannot.
typedef hermes_engine_t *(*hermes_open_func)(void *config);

typedef struct nn_ctrl_engine_t nn_ctrl_engine_t;

// Null when the factory fails, the engine's frame size is out of range (the
// engine is closed again) or the thread cannot be started.
nn_ctrl_engine_t *nn_hermes_open(hermes_open_func factory, void *config, int config_len);
// Set-config and push-frame commands by the engine's codes; others go to
// the engine's custom command ("no custom cmd !" without one). Returns 0.
int nn_hermes_cmd(nn_ctrl_engine_t *h, int cmd, void *data);
// Stops the thread (frames still queued go to result only), closes the
// engine and frees the host.
void nn_hermes_close(nn_ctrl_engine_t *h);
}
