// Reply readers, the certificate store and the command handler, without a network.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "AlarmCloud.h"
#include "AwsIot.h"
#include "Cfg_Alarm.h"
#include "Cfg_System.h"
#include "test_support.h"

namespace {

TEST(AlarmReplyReaders, ExtractStringCodes)
{
    char out[16];
    CurlToken t{out, sizeof out, 0};
    const char text[] = R"({"img_push": "https://h/p", "long": "0123456789abcdef", "open": "x)";
    EXPECT_EQ(ExtractString(out, "\"img_push\"", text, strlen(text), &t), 1);
    EXPECT_STREQ(out, "https://h/p");
    EXPECT_EQ(ExtractString(out, "\"none\"", text, strlen(text), &t), 0);
    EXPECT_EQ(t.nCurlRet, -1);
    EXPECT_EQ(ExtractString(out, "\"open\"", text, strlen(text), &t), 0);
    EXPECT_EQ(t.nCurlRet, -2);
    EXPECT_EQ(ExtractString(out, "\"long\"", text, strlen(text), &t), 0); // 16 characters in 16 bytes
    EXPECT_EQ(t.nCurlRet, -3);
    // The search stops at the length given, even with more text after it.
    t.nCurlRet = 0;
    EXPECT_EQ(ExtractString(out, "\"img_push\"", text, 14, &t), 0);
    EXPECT_EQ(t.nCurlRet, -2);
}

TEST(AlarmReplyReaders, AddressListWalk)
{
    char list[128];
    CurlToken t{list, sizeof list, 0};
    const char text[] = R"({"code": 200, "img_url_list": ["https://a/1", "https://a/2"]})";
    ASSERT_EQ(ExtractString2(list, "\"img_url_list\"", text, strlen(text), &t), 0);
    EXPECT_STREQ(list, R"("https://a/1", "https://a/2")");
    char address[512];
    EXPECT_EQ(Extract_String3(address, list), 1);
    EXPECT_STREQ(address, "https://a/1");
    EXPECT_EQ(ExtractString2(list, "\"img_url_list\"", R"("img_url_list": ["x")", 20, &t), -2);
    EXPECT_EQ(Extract_String3(address, ""), -1);
    EXPECT_EQ(Extract_String3(address, "\"open"), -2);
    EXPECT_EQ(Extract_String3(address, ("\"" + std::string(512, 'a') + "\"").c_str()), -3);
}

TEST(AlarmReplyReaders, ParseStringWalksRepeatedKeys)
{
    std::string text = R"([{"put_url": "u1", "filename": "f1"}, {"put_url": "u2"}])";
    char v[8];
    ASSERT_EQ(ParseString(v, sizeof v, "\"put_url\"", &text), 1);
    EXPECT_STREQ(v, "u1");
    ASSERT_EQ(ParseString(v, sizeof v, "\"put_url\"", &text), 1);
    EXPECT_STREQ(v, "u2");
    EXPECT_EQ(ParseString(v, sizeof v, "\"put_url\"", &text), 0);
    std::string big = R"({"k": "12345678"})";
    EXPECT_EQ(ParseString(v, sizeof v, "\"k\"", &big), 0);
}

// Pinned token: "SN1" in 274/63/9 groups, base64 three times.
TEST(AlarmReplyReaders, SaltTokenBytes)
{
    const std::string pass1 = Base64Encode("274SN1274");
    const std::string pass2 = Base64Encode("63" + pass1 + "63");
    EXPECT_EQ(add_salt("SN1"), Base64Encode("9" + pass2 + "9"));
    EXPECT_EQ(pass1, "Mjc0U04xMjc0");
    EXPECT_EQ(add_salt("SN0123456789ABCDEFGHIJKLMNOPQRS").size(), 104u); // 31 characters
}

TEST(AlarmReplyReaders, Base64BothWaysWithPaddingAndBinary)
{
    EXPECT_EQ(ORV_base64_encode("Man"), "TWFu");
    EXPECT_EQ(ORV_base64_encode("Ma"), "TWE=");
    const unsigned char bytes[] = {0x00, 0x01, 0x02, 0xFF, 0xFE};
    EXPECT_EQ(base64_encode3(bytes, sizeof bytes), "AAEC//4=");
    EXPECT_EQ(ORV_base64_decode("TWFu"), "Man");
    EXPECT_EQ(ORV_base64_decode("TWE="), "Ma");
    EXPECT_EQ(ORV_base64_decode("TQ=="), "M");
    EXPECT_EQ(ORV_base64_decode("AAEC//4="), std::string("\x00\x01\x02\xFF\xFE", 5));
    for (const char *bad : {"TWF", "TW!u", "T===", "TQ==TWFu", "TW=u"})
        EXPECT_EQ(ORV_base64_decode(bad), "") << bad;
    EXPECT_EQ(ORV_base64_decode(nullptr), "");
}

class CertStore : public TempRoot {};

TEST_F(CertStore, FourFilesWithTheKeyOwnerOnlyAndEscapedLineBreaks)
{
    const std::string pem = "-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n";
    const std::string reply = R"({"result_code": 0, "certificateId": "abc", "certificatePem": ")" + pem +
                              R"(", "privateKey": "-----BEGIN PRIVATE KEY-----\nKEY\t\\x\n", "endpoint": "localhost"})";
    ASSERT_EQ(WriteCretConfig(reply), 1);
    EXPECT_EQ(checkCretStutas(), 1);
    const std::string cert = ReadFile(Path("/data/device.pem.crt"));
    ASSERT_EQ(cert.size(), 2048u);
    EXPECT_EQ(std::string(cert.c_str()), "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    // Only backslash-n is undone.
    EXPECT_EQ(std::string(ReadFile(Path("/data/private.pem.key")).c_str()),
              "-----BEGIN PRIVATE KEY-----\nKEY\\t\\\\x\n");
    EXPECT_EQ(ReadFile(Path("/data/endpoint")), std::string("localhost") + std::string(119, '\0'));
    struct stat st {};
    ASSERT_EQ(stat(Path("/data/private.pem.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CertStore, AReplyWithoutTheKeyLeavesTheSetIncomplete)
{
    ASSERT_EQ(WriteCretConfig(R"({"certificateId": "abc", "certificatePem": "P", "endpoint": "e"})"), 0);
    EXPECT_EQ(ReadFile(Path("/data/certificateId")).size(), 128u);
    EXPECT_EQ(ReadFile(Path("/data/device.pem.crt")).size(), 2048u);
    EXPECT_EQ(checkCretStutas(), 0);
    // A value longer than its record is stored whole, not cut.
    const std::string longPem(3000, 'P');
    ASSERT_EQ(WriteCretConfig(R"({"certificateId": "a", "certificatePem": ")" + longPem +
                              R"(", "privateKey": "K", "endpoint": "e"})"),
              1);
    EXPECT_EQ(ReadFile(Path("/data/device.pem.crt")), longPem);
}

class CommandHandler : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        SysCfgLoadDef();
        AlarmCfgLoadDef();
        snprintf(runSystemCfg.CloudAlexa.CloudHostAllow, sizeof runSystemCfg.CloudAlexa.CloudHostAllow, "*.ai.example");
    }
    int Run(const std::string &text)
    {
        std::string copy = text;
        return MqttCallback(copy.data());
    }
};

TEST_F(CommandHandler, AppliesAndSavesOnceAndRefusesOutsideAddresses)
{
    ASSERT_EQ(Run(R"({"cmd":"AIEnable","endTime":1767225600,"etk":"t1",)"
                  R"("aiIdentificationUrl":"https://x.ai.example/id","IntervalTime":90})"),
              0);
    const AlarmInfo &a = runAlarmCfg.alarmInfo;
    EXPECT_EQ(a.AiStatus, 1);
    EXPECT_EQ(a.endTime, 1767225600);
    EXPECT_STREQ(a.etk, "t1");
    EXPECT_STREQ(a.aiIdentificationUrl, "https://x.ai.example/id");
    EXPECT_EQ(a.Intervaltime, 90u);
    const std::string saved = ReadFile(Path("/data/config/Alarm.CFG"));
    EXPECT_NE(saved.find("https://x.ai.example/id"), std::string::npos);

    // An address outside the allow-list (or not https) is not taken; the rest is.
    ASSERT_EQ(Run(R"({"aiIdentificationUrl":"https://evil.net/id","cmd":"AIDisable"})"), 0);
    EXPECT_STREQ(a.aiIdentificationUrl, "https://x.ai.example/id");
    EXPECT_EQ(a.AiStatus, 0);
    ASSERT_EQ(Run(R"({"aiIdentificationUrl":"http://x.ai.example/id"})"), 0);
    EXPECT_STREQ(a.aiIdentificationUrl, "https://x.ai.example/id");
}

TEST_F(CommandHandler, RefusedMessagesChangeAndSaveNothing)
{
    WriteFile(Path("/data/config/Alarm.CFG"), "marker");
    std::string text = "AIEnable endTime";
    EXPECT_EQ(MqttCallback(text.data()), -1);
    EXPECT_EQ(text, "AIEnable endTime"); // not cleared
    EXPECT_EQ(Run(R"({"alexaRtspCommand":"rtsp://h/l","AIEnable":1})"), -1);
    EXPECT_EQ(runAlarmCfg.alarmInfo.AiStatus, 0);
    EXPECT_EQ(ReadFile(Path("/data/config/Alarm.CFG")), "marker");
}

} // namespace
