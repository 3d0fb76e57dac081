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
#include <cstdint>
#include <string>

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
// Makes a running mqtt_init return 2 within about a second (tests, shutdown);
// without one it does nothing.
void mqtt_stop();

// Queues one message (at most 127 characters) for the publish topic
// "orvane/generic_pub/<device id>"; without a message, clears it and stores
// enable. getPublishStatus: 1 while a message waits.
void setPublishEnable(int enable, const char *message);
int getPublishStatus();

// Commands longer than this are dropped with a log line.
constexpr size_t MQTT_MAX_COMMAND = 4096;

// One incoming packet as the session sees it: the type in the form of the
// packet's first byte (0x30 PUBLISH, 0x40 PUBACK, 0x90 SUBACK, 0xB0 UNSUBACK;
// the low four bits are ignored), the packet id, and for a PUBLISH its topic
// and payload, for a SUBACK the first return code.
struct MqttPacketInfo {
    uint8_t type = 0;
    int packetId = 0;
    const char *topic = "";
    const void *payload = nullptr;
    size_t payloadLength = 0;
    int subackStatus = 0x80;
};

// What the event callback keeps up to date for the session loop.
struct MqttEventContext {
    static constexpr int kInflight = 5;
    int (*handler)(char *payload) = nullptr;
    std::string subTopic;
    int subMid = 0;   // the pending SUBSCRIBE
    int unsubMid = 0; // the pending UNSUBSCRIBE (none is ever sent)
    bool subackSeen = false;
    int subackStatus = 0x80; // 0x80: refused
    bool unsubackSeen = false;
    int outMids[kInflight] = {}; // unacknowledged QoS 1 publishes; 0 free
};

// The event callback: a PUBLISH goes to the handler as its payload followed
// by a NUL (a payload above MQTT_MAX_COMMAND bytes is dropped with a log
// line); the SUBACK of the pending subscribe stores its first return code;
// the UNSUBACK of the pending unsubscribe is noted; a PUBACK frees the
// outgoing slot of its packet id. Acknowledgements of other ids and every
// other packet change nothing.
void MqttEventHandler(MqttEventContext *ctx, const MqttPacketInfo &packet);

// The monotonic clock in milliseconds, wrapping at 32 bits (compare two
// readings by their unsigned difference).
uint32_t Clock_GetTimeMs();
// Sleeps ms milliseconds, or less once mqtt_stop asked the running session
// to end.
void Clock_SleepMs(uint32_t ms);
