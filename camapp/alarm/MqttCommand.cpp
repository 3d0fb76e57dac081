/*
 * Turns one JSON command message into an MqttCommand and acts on nothing itself. The text becomes
 * a cJSON tree that is searched in two steps for a command: HasWord tells whether the word occurs
 * at all, then TakeText or TakeInteger looks up the member of that name and checks its type,
 * length or range. A value that fails its check leaves its flag false while the other commands
 * still count. The voice-assistant command is the exception: without both of its members the whole
 * message is rejected.
 */
#include "MqttCommand.h"

#include <cJSON.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "app_log.h"

namespace {

struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};

// 1 when word is a member name or a string value anywhere below node.
bool HasWord(const cJSON *node, const char *word)
{
    // Object members and array elements hang on the same child list, so one loop covers both; a
    // plain value has no child, which ends the recursion.
    for (const cJSON *c = node->child; c != nullptr; c = c->next) {
        if (c->string != nullptr && strcmp(c->string, word) == 0)
            return true;
        if (cJSON_IsString(c) && strcmp(c->valuestring, word) == 0)
            return true;
        if (HasWord(c, word))
            return true;
    }
    return false;
}

// The first member named name, depth first.
const cJSON *FindMember(const cJSON *node, const char *name)
{
    // A member's subtree is searched before its next sibling, so {"a":{"etk":"x"},"etk":"y"}
    // yields "x".
    for (const cJSON *c = node->child; c != nullptr; c = c->next) {
        if (c->string != nullptr && strcmp(c->string, name) == 0)
            return c;
        if (const cJSON *inner = FindMember(c, name))
            return inner;
    }
    return nullptr;
}

bool TakeText(const cJSON *root, const char *name, size_t max, std::string *out)
{
    const cJSON *m = FindMember(root, name);
    // A null from FindMember lands here too, for example when the word occurs only as a string
    // value and no member has that name.
    if (!cJSON_IsString(m)) {
        APP_LOG_ERROR("command %s: no text value, left out", name);
        return false;
    }
    if (strlen(m->valuestring) > max) {
        APP_LOG_ERROR("command %s: value longer than %zu, left out", name, max);
        return false;
    }
    *out = m->valuestring;
    return true;
}

// An integer member: a JSON number or a text of decimal digits, inside [lo, hi].
bool TakeInteger(const cJSON *root, const char *name, double lo, double hi, double *out)
{
    const cJSON *m = FindMember(root, name);
    // NaN stands for "no usable value", so a missing member, a wrong type and a bad text all fail
    // in the one range check below.
    double v = std::numeric_limits<double>::quiet_NaN();
    if (cJSON_IsNumber(m)) {
        v = m->valuedouble;
    } else if (cJSON_IsString(m) && m->valuestring[0] != '\0' && strlen(m->valuestring) <= 12 &&
               strspn(m->valuestring, "0123456789") == strlen(m->valuestring)) {
        v = strtod(m->valuestring, nullptr);
    }
    // Both bounds are allowed and 1.5 is refused, so the callers' casts to 32-bit types cannot
    // overflow. A text cannot carry a sign: a negative value has to come as a JSON number.
    if (std::isnan(v) || v != std::floor(v) || v < lo || v > hi) {
        APP_LOG_ERROR("command %s: no integer in range, left out", name);
        return false;
    }
    *out = v;
    return true;
}

} // namespace

MqttParseResult MqttParseCommand(const char *text, size_t len, MqttCommand *out)
{
    *out = MqttCommand{};
    std::unique_ptr<cJSON, JsonDeleter> root(cJSON_ParseWithLength(text, len));
    if (root == nullptr || !(cJSON_IsObject(root.get()) || cJSON_IsArray(root.get()))) {
        APP_LOG_ERROR("command message is not a JSON object: refused");
        return MQTT_CMD_NOT_JSON;
    }
    const cJSON *r = root.get();
    out->uploadLog = HasWord(r, "uploadLog");
    if (HasWord(r, "AIEnable"))
        out->aiStatus = 1;
    // Tested after "AIEnable", so off wins when a message carries both.
    if (HasWord(r, "AIDisable"))
        out->aiStatus = 0;
    if (HasWord(r, "etk"))
        out->hasEtk = TakeText(r, "etk", MQTT_TEXT_MAX, &out->etk);
    if (HasWord(r, "aiIdentificationUrl"))
        out->hasAiUrl = TakeText(r, "aiIdentificationUrl", MQTT_TEXT_MAX, &out->aiUrl);
    double v = 0;
    if (HasWord(r, "endTime") &&
        TakeInteger(r, "endTime", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &v)) {
        out->hasEndTime = true;
        out->endTime = static_cast<int32_t>(v);
    }
    if (HasWord(r, "IntervalTime") && TakeInteger(r, "IntervalTime", 0, std::numeric_limits<uint32_t>::max(), &v)) {
        out->hasInterval = true;
        out->interval = static_cast<uint32_t>(v);
    }
    if (HasWord(r, "alexaRtspCommand")) {
        double enable = 0;
        // Earlier fields of *out may be filled already when this fails, so the caller has to look
        // at the result before using any of them.
        if (!TakeText(r, "alexaRtspCommand", MQTT_ALEXA_URL_MAX, &out->alexaUrl)) {
            APP_LOG_ERROR("alexa parse url err");
            return MQTT_CMD_BAD_ALEXA;
        }
        if (!TakeInteger(r, "enable", std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &enable)) {
            APP_LOG_ERROR("alexa parse cmd err");
            return MQTT_CMD_BAD_ALEXA;
        }
        out->alexa = true;
        out->alexaEnable = static_cast<int>(enable);
    }
    return MQTT_CMD_OK;
}
