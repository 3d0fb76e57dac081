/*
 * Checks how MqttParseCommand turns the text of one message into an MqttCommand and a result code.
 * The tests go through Parse, which hands over the text with its exact size, and then read the
 * command's flags and values. Most tests reuse one MqttCommand for several messages, so they also
 * show that nothing from an earlier message survives a later successful parse. A value that cannot
 * be used normally leaves just its own flag unset and the result stays MQTT_CMD_OK, whereas text
 * that is not JSON, or an incomplete voice-assistant command, changes the result code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MqttCommand.h"

namespace {

MqttParseResult Parse(const std::string &text, MqttCommand *c) { return MqttParseCommand(text.data(), text.size(), c); }

TEST(MqttCommand, WordsCountAsMemberNamesOrStringValuesAnywhere)
{
    MqttCommand c;
    ASSERT_EQ(Parse(R"({"cmd":"AIEnable","endTime":1767225600})", &c), MQTT_CMD_OK);
    EXPECT_EQ(c.aiStatus, 1);
    EXPECT_TRUE(c.hasEndTime);
    EXPECT_EQ(c.endTime, 1767225600);
    EXPECT_FALSE(c.uploadLog);

    ASSERT_EQ(Parse(R"({"uploadLog":true,"x":{"IntervalTime":"90"}})", &c), MQTT_CMD_OK);
    EXPECT_TRUE(c.uploadLog);
    // The first message set this to 1; a message without an AI word must bring it back to -1.
    EXPECT_EQ(c.aiStatus, -1);
    EXPECT_TRUE(c.hasInterval);
    EXPECT_EQ(c.interval, 90u);

    ASSERT_EQ(Parse(R"([{"list":["uploadLog"]}])", &c), MQTT_CMD_OK);
    EXPECT_TRUE(c.uploadLog);
}

// Disabling wins whatever the order: AIEnable comes last in this text and the status still ends at
// 0.
TEST(MqttCommand, BothAiWordsEndDisabled)
{
    MqttCommand c;
    ASSERT_EQ(Parse(R"({"a":"AIDisable","b":"AIEnable"})", &c), MQTT_CMD_OK);
    EXPECT_EQ(c.aiStatus, 0);
}

// Words inside other texts no longer count: the old substring match read
// "uploadLogs" and "myetk" as commands.
TEST(MqttCommand, WordsInsideOtherTextsDoNotCount)
{
    MqttCommand c;
    ASSERT_EQ(Parse(R"({"note":"please uploadLog later","myetk":"x","AIEnabled":1})", &c), MQTT_CMD_OK);
    EXPECT_FALSE(c.uploadLog);
    EXPECT_FALSE(c.hasEtk);
    EXPECT_EQ(c.aiStatus, -1);
}

TEST(MqttCommand, TextValuesAreTakenOrLeftOutWhole)
{
    MqttCommand c;
    ASSERT_EQ(Parse(R"({"etk":"tok=1","aiIdentificationUrl":"https://ai.s3.amazonaws.com/id"})", &c), MQTT_CMD_OK);
    EXPECT_TRUE(c.hasEtk);
    EXPECT_EQ(c.etk, "tok=1");
    EXPECT_TRUE(c.hasAiUrl);
    EXPECT_EQ(c.aiUrl, "https://ai.s3.amazonaws.com/id");

    // 255 characters fit, 256 do not; a number is no text.
    const std::string fits(255, 'a');
    ASSERT_EQ(Parse("{\"etk\":\"" + fits + "\",\"aiIdentificationUrl\":5}", &c), MQTT_CMD_OK);
    EXPECT_EQ(c.etk, fits);
    EXPECT_FALSE(c.hasAiUrl);
    ASSERT_EQ(Parse("{\"etk\":\"" + fits + "a\"}", &c), MQTT_CMD_OK);
    EXPECT_FALSE(c.hasEtk);
    // The word only as a value: there is no token to take.
    ASSERT_EQ(Parse(R"({"cmd":"etk"})", &c), MQTT_CMD_OK);
    EXPECT_FALSE(c.hasEtk);
}

// endTime is compared only when taken is true, so the 0 in the refused rows is a filler.
struct NumberCase {
    const char *json;
    bool taken;
    int32_t endTime;
};

void PrintTo(const NumberCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.json); }

class MqttEndTime : public ::testing::TestWithParam<NumberCase> {};

TEST_P(MqttEndTime, OnlyWholeNumbersInRange)
{
    MqttCommand c;
    ASSERT_EQ(Parse(GetParam().json, &c), MQTT_CMD_OK);
    EXPECT_EQ(c.hasEndTime, GetParam().taken) << GetParam().json;
    if (GetParam().taken) {
        EXPECT_EQ(c.endTime, GetParam().endTime);
    }
}

// 2147483647 is the largest int32_t and is taken even as a string; one more is refused, not
// wrapped. "12ab" must not pass as 12, nor an empty string as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MqttEndTime,
    ::testing::Values(NumberCase{R"({"endTime":0})", true, 0},
                      NumberCase{R"({"endTime":"2147483647"})", true, 2147483647},
                      NumberCase{R"({"endTime":-5})", true, -5}, NumberCase{R"({"endTime":2147483648})", false, 0},
                      NumberCase{R"({"endTime":1.5})", false, 0}, NumberCase{R"({"endTime":"12ab"})", false, 0},
                      NumberCase{R"({"endTime":""})", false, 0}, NumberCase{R"({"endTime":null})", false, 0}));

TEST(MqttCommand, NonJsonIsRefused)
{
    MqttCommand c;
    EXPECT_EQ(Parse("AIEnable uploadLog", &c), MQTT_CMD_NOT_JSON);
    // A lone string is valid JSON, yet a command must have an object or an array at the top.
    EXPECT_EQ(Parse(R"("AIEnable")", &c), MQTT_CMD_NOT_JSON);
    EXPECT_EQ(Parse(R"({"cmd":"AIEnable")", &c), MQTT_CMD_NOT_JSON);
    EXPECT_EQ(Parse("", &c), MQTT_CMD_NOT_JSON);
    EXPECT_EQ(c.aiStatus, -1);
    // The length bounds the text: no terminator is read past it.
    const char text[] = {'{', '}', 'x'};
    EXPECT_EQ(MqttParseCommand(text, 2, &c), MQTT_CMD_OK);
}

TEST(MqttCommand, VoiceAssistantCommandNeedsUrlAndEnable)
{
    MqttCommand c;
    ASSERT_EQ(Parse(R"({"alexaRtspCommand":"rtsp://push.example/live","enable":1,"AIEnable":1})", &c), MQTT_CMD_OK);
    EXPECT_TRUE(c.alexa);
    EXPECT_EQ(c.alexaUrl, "rtsp://push.example/live");
    EXPECT_EQ(c.alexaEnable, 1);
    // Without "enable" the result is an error even though the message also holds a usable
    // AIEnable.
    EXPECT_EQ(Parse(R"({"alexaRtspCommand":"rtsp://push.example/live","AIEnable":1})", &c), MQTT_CMD_BAD_ALEXA);
    EXPECT_EQ(Parse(R"({"alexaRtspCommand":7,"enable":1})", &c), MQTT_CMD_BAD_ALEXA);
    const std::string longUrl = "rtsp://" + std::string(121, 'h'); // 128 characters
    EXPECT_EQ(Parse("{\"alexaRtspCommand\":\"" + longUrl + "\",\"enable\":0}", &c), MQTT_CMD_BAD_ALEXA);
}

} // namespace
