// Voice-assistant streaming and the device shadow: the shadow token, the
// update as fake-cloud receives it, the cloud command's states and the
// data-ready answer to the app that asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Alexa_Push.h"
#include "Cfg_Alarm.h"
#include "Cfg_System.h"
#include "cloud_fixture.h"
#include "cloud_http.h"

namespace {

std::vector<std::pair<int, int>> g_readyCalls;
int RecordReady(int avIndex, const uint8_t *status)
{
    g_readyCalls.emplace_back(avIndex, *status);
    return 0;
}

// The UID part of a shadow token, or "" when the token is malformed.
std::string TokenUid(const std::string &token)
{
    std::string outer;
    std::string inner;
    if (!Base64Decode(token, &outer) || outer.size() < 4 || !Base64Decode(outer.substr(2, outer.size() - 4), &inner))
        return "";
    return inner;
}

} // namespace

TEST(ShadowToken, WrapsTheFirstTwentyCharactersOfTheUid)
{
    const std::string t = Orv_ShadowToken("KITE-000123-ABCDEFGHIJKLMN");
    EXPECT_EQ(t.size(), 44u);
    EXPECT_EQ(TokenUid(t), "KITE-000123-ABCDEFGH");
    EXPECT_EQ(TokenUid(Orv_ShadowToken("SHORT-UID")), "SHORT-UID");
    EXPECT_NE(Orv_ShadowToken("KITE-000123-ABCDEFGHIJKLMN"), t); // fresh padding each time
}

class DeviceShadow : public CloudFixture {
protected:
    void SetUp() override
    {
        CloudFixture::SetUp();
        snprintf(runSystemCfg.DeviceInfo.UID, sizeof runSystemCfg.DeviceInfo.UID, "KITE-000123-ABCDEFGHIJ");
        snprintf(runSystemCfg.DeviceInfo.SoftwareVer, sizeof runSystemCfg.DeviceInfo.SoftwareVer,
                 "V2.1.0_2026121301AB");
        snprintf(runSystemCfg.DeviceInfo.LoginPwd, sizeof runSystemCfg.DeviceInfo.LoginPwd, "changed-secret");
        runAlarmCfg.alarmInfo.Enable = 1;
        ASSERT_TRUE(StartCloud());
    }
    void ShadowAt(const std::string &path)
    {
        snprintf(runSystemCfg.CloudAlexa.CloudShadowUrl, sizeof runSystemCfg.CloudAlexa.CloudShadowUrl,
                 "https://localhost:%d%s", cloudPort, path.c_str());
    }
    std::string LastQuery() const
    {
        const std::vector<std::string> r = cloud.Requests();
        return r.empty() ? "" : r.back();
    }
};

TEST_F(DeviceShadow, UpdatesCarryTheFieldsTheServiceReads)
{
    ShadowAt("");
    ASSERT_EQ(ORV_DeviceShade_Update(0), 0);
    const std::string q = LastQuery();
    for (const char *field :
         {"is_reset=0&ucode=2026121301A&version=V2.1.0&is_human=1&is_custom=1&double_wifi=0&p2p_region=CN"
          "&cloud_vod=1&push_status=1&is_alexa=1&tz=+8&video_code=1&channel=1&pwd=qelto&resetTime=",
          "&is_ai=1&isSupportFourPoint=1&AiType=2031&\""})
        EXPECT_NE(q.find(field), std::string::npos) << field << "\n" << q;
    EXPECT_EQ(q.find("changed-secret"), std::string::npos); // the default password, never the user's
    ASSERT_EQ(ORV_DeviceShade_Update(1), 0);
    EXPECT_NE(LastQuery().find("is_reset=1&"), std::string::npos);
    EXPECT_NE(LastQuery().find("push_status=0&"), std::string::npos);
    // The token decodes to the UID.
    const std::string &r = LastQuery();
    const size_t at = r.find("etk=") + 4;
    std::string etk = r.substr(at, r.find('&', at) - at);
    for (size_t p; (p = etk.find('%')) != std::string::npos;)
        etk.replace(p, 3, 1, static_cast<char>(std::stoi(etk.substr(p + 1, 2), nullptr, 16)));
    EXPECT_EQ(TokenUid(etk), "KITE-000123-ABCDEFGH");
}

TEST_F(DeviceShadow, OtherStatusesAndDeadServicesFail)
{
    ShadowAt("/moved");
    EXPECT_EQ(ORV_DeviceShade_Update(0), -5);
    snprintf(runSystemCfg.CloudAlexa.CloudShadowUrl, sizeof runSystemCfg.CloudAlexa.CloudShadowUrl,
             "https://localhost:%d", FreeLoopbackPort());
    EXPECT_EQ(ORV_DeviceShade_Update(0), -2);
    snprintf(runSystemCfg.CloudAlexa.CloudShadowUrl, sizeof runSystemCfg.CloudAlexa.CloudShadowUrl,
             "https://no-such-host.invalid");
    EXPECT_EQ(ORV_DeviceShade_Update(0), -1);
}

TEST(VoiceAssistant, CloudCommandStatesAndTheAppsDataReadyAnswer)
{
    Alexa_SetDataReadyFn(RecordReady);
    int params[3] = {0, 0, 1};
    ASSERT_EQ(Alexa_Init(params), 1);
    // A start that cannot connect changes nothing.
    EXPECT_EQ(Orv_IotAlexaSetting("rtsp://127.0.0.1:1/live", 1), 1);
    EXPECT_EQ(Kite_GetAlexaStatus(), 0);
    // While streaming, another start is refused and the state stays.
    Kite_SetAlexaStatus(1);
    EXPECT_EQ(Orv_IotAlexaSetting("rtsp://127.0.0.1:1/live", 1), 1);
    EXPECT_EQ(Kite_GetAlexaStatus(), 1);
    EXPECT_EQ(Orv_IotAlexaSetting("", 0), 1);
    EXPECT_EQ(Kite_GetAlexaStatus(), 0);

    // The app's start: its channel hears once, with the first frame.
    Orv_IPCStartAlexa(5);
    const uint8_t frame[8] = {0, 0, 0, 1, 0x41, 1, 2, 3};
    Alex_Push_OneFrame(frame, sizeof frame, 1, 1000);
    Alex_Push_OneFrame(frame, sizeof frame, 1, 1040);
    EXPECT_EQ(g_readyCalls, (std::vector<std::pair<int, int>>{{5, 1}}));
    // A cloud start answers nobody.
    Orv_IotStartAlexa();
    Alex_Push_OneFrame(frame, sizeof frame, 1, 1080);
    EXPECT_EQ(g_readyCalls.size(), 1u);
}
