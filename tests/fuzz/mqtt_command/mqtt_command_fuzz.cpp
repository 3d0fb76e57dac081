// The cloud command channel's message parser over any bytes: whatever it
// takes must respect the limits it promises.
#include <cstdint>

#include "../fuzz_require.h"
#include "MqttCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MqttCommand c;
    const MqttParseResult r = MqttParseCommand(reinterpret_cast<const char *>(data), size, &c);
    require(r == MQTT_CMD_OK || r == MQTT_CMD_NOT_JSON || r == MQTT_CMD_BAD_ALEXA);
    require(c.etk.size() <= MQTT_TEXT_MAX && c.aiUrl.size() <= MQTT_TEXT_MAX);
    require(c.alexaUrl.size() <= MQTT_ALEXA_URL_MAX);
    require(c.aiStatus >= -1 && c.aiStatus <= 1);
    require(r != MQTT_CMD_NOT_JSON || (!c.uploadLog && c.aiStatus == -1 && !c.hasEtk && !c.hasEndTime));
    return 0;
}
