// Commands of the cloud command channel. A command message is a JSON text;
// each command word counts when it appears as a member name or as a string
// value anywhere in it, so one message can carry several commands:
//   "uploadLog"            upload the log files
//   "AIEnable"/"AIDisable" cloud AI pictures on/off (both: off)
//   "etk"                  the token the AI request carries (string member "etk")
//   "aiIdentificationUrl"  the AI request's address (string member of that name)
//   "endTime"              epoch seconds until which AI pictures are sent
//   "IntervalTime"         an interval in seconds (stored)
//   "alexaRtspCommand"     the voice-assistant RTSP push: string member
//                          "alexaRtspCommand" (the URL) and number member "enable"
// Values are taken from the first member of that name (depth first).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct MqttCommand {
    bool uploadLog = false;
    int aiStatus = -1; // -1 unchanged, else 0 or 1
    bool hasEtk = false;
    std::string etk;
    bool hasAiUrl = false;
    std::string aiUrl;
    bool hasEndTime = false;
    int32_t endTime = 0;
    bool hasInterval = false;
    uint32_t interval = 0;
    bool alexa = false;
    std::string alexaUrl;
    int alexaEnable = 0;
};

constexpr size_t MQTT_TEXT_MAX = 255;      // etk, aiIdentificationUrl
constexpr size_t MQTT_ALEXA_URL_MAX = 127; // alexaRtspCommand

enum MqttParseResult {
    MQTT_CMD_OK = 0,
    MQTT_CMD_NOT_JSON = -1,  // nothing applies
    MQTT_CMD_BAD_ALEXA = -2, // voice-assistant command without its members: nothing applies
};

// Reads a command message of len bytes (no terminator needed). A value of
// the wrong type or too long is left out with a log line; the other commands
// of the message still count.
MqttParseResult MqttParseCommand(const char *text, size_t len, MqttCommand *out);
