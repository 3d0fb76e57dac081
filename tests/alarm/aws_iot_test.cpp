// The cloud command thread end to end: the certificate from fake-cloud, the
// session with mosquitto on it, and commands published to the camera's topic.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "AlarmCloud.h"
#include "AwsIot.h"
#include "cloud_fixture.h"

namespace {

class AwsIot : public CloudFixture {
protected:
    void SetUp() override
    {
        CloudFixture::SetUp();
        brokerPort = FreeLoopbackPort();
        runSystemCfg.CloudAlexa.MqttPort = brokerPort;
        SysCfgSave();
        // The image's copy of the broker's CA.
        WriteFile(Path("/app/AmazonRootCA1.crt"), ReadFile(pki.Path("ca.crt")));
        ASSERT_TRUE(broker.Start(root, brokerPort, pki, pki));
        ASSERT_TRUE(StartCloud("--endpoint localhost"));
    }
    void TearDown() override
    {
        aws_iot_stop();
        if (thread.joinable())
            thread.join();
        broker.Stop();
        CloudFixture::TearDown();
    }
    // Waits up to about 60 s for cond.
    template <typename Cond>
    bool WaitFor(Cond cond)
    {
        for (int i = 0; i < 600; ++i) {
            if (cond())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return cond();
    }
    void Publish(const std::string &payload)
    {
        const std::string cmd = "mosquitto_pub -h localhost -p " + std::to_string(brokerPort) + " --cafile '" +
                                pki.Path("ca.crt") + "' --cert '" + pki.Path("client.crt") + "' --key '" +
                                pki.Path("client.key") + "' -q 1 -t 'orvane/generic/" + kSerial + "' -m '" + payload +
                                "'";
        RunCapture(cmd);
    }
    std::string SavedAlarm() { return ReadFile(Path("/data/config/Alarm.CFG")); }

    TestBroker broker;
    int brokerPort = 0;
    std::thread thread;
};

TEST_F(AwsIot, FirstStartProvisionsConnectsAndTakesCommands)
{
    WriteFile(Path("/data/ipc.log"), "log line one\n");
    WriteFile(Path("/data/ipc.log1"), "older log\n"); // the copy with digit 0 is missing
    testing::internal::CaptureStdout();
    thread = std::thread([] { aws_iot_proc(nullptr); });

    // The certificate set: four files, the key owner-only, a certificate of the test CA.
    ASSERT_TRUE(WaitFor([&] { return checkCretStutas() == 1; }));
    struct stat st {};
    ASSERT_EQ(stat(Path("/data/private.pem.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int status = -1;
    RunCapture("openssl verify -CAfile '" + pki.Path("ca.crt") + "' '" + Path("/data/device.pem.crt") + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(CountRequests(std::string("\"body\": \"serial_number=") + kSerial + "&serial_number_code="), 1u);
    EXPECT_EQ(CountRequests("&device_version=K7Max_V1.0.0&language=cn&channel=0&region_id="), 1u);

    // The session subscribes with that certificate.
    const std::string subscribe = std::string("orvane_") + kSerial + " 1 orvane/generic/" + kSerial;
    ASSERT_TRUE(WaitFor([&] { return ReadFile(broker.log).find(subscribe) != std::string::npos; }))
        << ReadFile(broker.log);

    // Each command word reaches its field, saved.
    Publish(R"({"cmd":"AIEnable","endTime":1767225600,"etk":"tok-1","IntervalTime":75,)"
            R"("aiIdentificationUrl":"https://localhost/ai"})");
    ASSERT_TRUE(WaitFor([&] { return SavedAlarm().find("tok-1") != std::string::npos; }));
    EXPECT_EQ(runAlarmCfg.alarmInfo.AiStatus, 1);
    EXPECT_EQ(runAlarmCfg.alarmInfo.endTime, 1767225600);
    EXPECT_EQ(runAlarmCfg.alarmInfo.Intervaltime, 75u);
    EXPECT_STREQ(runAlarmCfg.alarmInfo.aiIdentificationUrl, "https://localhost/ai");
    Publish(R"({"cmd":"AIDisable"})");
    ASSERT_TRUE(WaitFor([&] { return runAlarmCfg.alarmInfo.AiStatus == 0; }));

    // uploadLog: two readable files go up, the missing copy's address is used up.
    Publish(R"({"cmd":"uploadLog"})");
    ASSERT_TRUE(WaitFor([&] { return CountRequests("/deviceLog/uploaded") == 2; }));
    EXPECT_EQ(CountRequests("\"method\": \"PUT\", \"path\": \"/logput/0\""), 1u);
    EXPECT_EQ(CountRequests("\"method\": \"PUT\", \"path\": \"/logput/1\""), 0u);
    EXPECT_EQ(CountRequests("\"method\": \"PUT\", \"path\": \"/logput/2\""), 1u);
    EXPECT_EQ(CountRequests("&status=0&filename=log2.txt"), 1u);

    aws_iot_stop();
    thread.join();
    const std::string log = testing::internal::GetCapturedStdout();
    // The private key never reaches the log.
    const std::string key = ReadFile(Path("/data/private.pem.key"));
    const std::string keyLine = key.substr(key.find('\n') + 1, 40);
    EXPECT_EQ(log.find(keyLine), std::string::npos);
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
}

} // namespace
