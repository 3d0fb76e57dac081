// The cloud command channel: one MQTT 3.1.1 session over TLS with the camera's
// client certificate, on which the camera subscribes to its command topic
// "orvane/generic/<device id>". libmosquitto speaks the protocol; its loop runs
// on the caller's thread, so every command handler call happens there too.
//
// Files (below the sandbox root): "/data/endpoint" (the broker host name,
// NUL-padded to 128 bytes), the broker's CA "/app/AmazonRootCA1.crt", the
// client certificate "/data/device.pem.crt" and its key "/data/private.pem.key".
// The broker must present a certificate of that CA for the endpoint's host
// name (the name is also sent as SNI).
#pragma once
#include <cstddef>

// Where the session loop reads the network state and which port it uses;
// the caller fills it before mqtt_init.
struct MqttSessionConfig {
    int port = 8883;
    // 2 while there is no network (then no connection is tried); null: always up.
    int (*networkStatus)() = nullptr;
};
void mqtt_configure(const MqttSessionConfig &config);

// Runs the session on this thread. Returns 0 when "/data/endpoint" is missing
// or shorter than 128 bytes, or the device id is empty; 1 when the MQTT
// library cannot start; otherwise it does not return until mqtt_stop.
// handler gets each command payload as a NUL-terminated text it may change.
int mqtt_init(int (*handler)(char *payload), const char *deviceId);
// Makes a running mqtt_init return 2 within about a second (tests, shutdown).
void mqtt_stop();

// Queues one message (at most 127 characters) for the publish topic
// "orvane/generic_pub/<device id>"; without a message, clears it and stores
// enable. getPublishStatus: 1 while a message waits.
void setPublishEnable(int enable, const char *message);
int getPublishStatus();

// Commands longer than this are dropped with a log line.
constexpr size_t MQTT_MAX_COMMAND = 4096;
