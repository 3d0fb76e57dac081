// The cloud roads of one whole camapp, inside a network namespace of the
// test's own: fake-cloud (the maker's cloud) and a mosquitto broker on its
// loopback, the test P2P master on a veth address. Registration gives the
// camera its UID, which the P2P login then uses, and the LAN UID release gives
// it back and holds the next attach off; the certificate fake-cloud issues
// carries the MQTT command session, which outlives a broker restart.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud_peers.h"
#include "executor_fixture.h"
#include "kcl_netns_fixture.h"

namespace {

constexpr const char *kMasterIp = "10.83.0.1";
// Fixed ports: the namespace is the test's alone.
constexpr int kCloudPort = 8443;
constexpr int kBrokerPort = 8883;
constexpr const char *kSerial = "SN2026CLOUDE2E01";
// What fake-cloud hands out on attach (a valid P2P UID, unlike the local one).
constexpr const char *kCloudUid = "CLOUDREG0123456789AB";

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class CloudCamapp : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        if (!NetnsUsable())
            GTEST_SKIP() << "needs root and network namespaces";
        ns = "cloud-cam-" + std::to_string(getpid());
        const std::string failed = AddMasterNetns(ns, kMasterIp);
        ASSERT_EQ(failed, "");
        made = true;
        // Certificates and the endpoint name localhost.
        std::ofstream("/etc/netns/" + ns + "/hosts", std::ios::app) << "127.0.0.1 localhost\n";
        master = std::make_unique<Peer>("exec ip netns exec " + ns + " " + BinDir() + "/kite-master --listen " +
                                        kMasterIp + " < /dev/null");
        ASSERT_TRUE(WaitOutput(*master, "ready")) << master->Output();
        ASSERT_TRUE(pki.Make(Path("/pki")));
        ASSERT_TRUE(cloud.Start(Path("/cloud"), kCloudPort, pki, std::string("--region-id 9 --uid ") + kCloudUid, ns))
            << ReadFile(cloud.log);
        ASSERT_TRUE(StartExecutor());
        // A camera as it leaves the factory: its serial number, the image's
        // CA of the broker, a cable in its wired port.
        std::filesystem::create_directories(Path("/data"));
        std::filesystem::create_directories(Path("/app"));
        std::filesystem::create_directories(Path("/sys/class/net/eth0"));
        WriteFile(Path("/data/random_Number"), kSerial);
        WriteFile(Path("/app/AmazonRootCA1.crt"), ReadFile(pki.Path("ca.crt")));
        WriteFile(Path("/sys/class/net/eth0/carrier"), "1\n");
        WriteFile(Path("/sys/class/net/eth0/admin"), "up\n");
        WriteFile(Path("/sys/class/net/eth0/operstate"), "up\n");
        PointAtTestCloud();
    }
    void TearDown() override
    {
        app.reset();
        broker.Stop();
        cloud.Stop();
        master.reset();
        if (made)
            DelMasterNetns(ns);
        ExecutorTest::TearDown();
    }

    // The settings of a first start, with the cloud addresses and the broker
    // port that a product build would name pointed at the test's peers.
    void PointAtTestCloud()
    {
        ASSERT_EQ(system(("cd '" + root + "' && '" + BinDir() + "/camapp' --config-only >/dev/null 2>&1").c_str()), 0);
        EditSettings("SystemCfg.CFG", ".CloudAlexa.CloudRegionUrl1=\"https://localhost:" + std::to_string(kCloudPort) +
                                          "/device/confirmRegion\" | .CloudAlexa.CloudCaFile=\"/pki/ca.crt\" | "
                                          ".CloudAlexa.CloudHostAllow=\"localhost\" | .CloudAlexa.MqttPort=" +
                                          std::to_string(kBrokerPort));
    }

    // Applies the jq expression to a settings file.
    void EditSettings(const std::string &file, const std::string &expr)
    {
        ASSERT_TRUE(JqEdit(Path("/data/config/" + file), expr));
    }

    // env: more of camapp's environment.
    void StartCamera(const std::string &env = "")
    {
        app = std::make_unique<Peer>("cd '" + root + "' && TZ=UTC CAMAPP_KITE_REALM=kite.test " + env +
                                     " exec ip netns exec " + ns + " stdbuf -oL " + BinDir() + "/camapp");
        app->KeepOutputAt(root + "/camapp-console.log");
    }

    // A settings value as jq prints it ("" when the file cannot be read).
    std::string Setting(const std::string &file, const std::string &key)
    {
        std::string v = RunCapture("jq -r '" + key + "' '" + Path("/data/config/" + file) + "' 2>/dev/null");
        while (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    }

    // Requests fake-cloud recorded whose line holds what.
    std::vector<std::string> Requests(const std::string &what) const
    {
        std::vector<std::string> out;
        for (const std::string &r : cloud.Requests())
            if (r.find(what) != std::string::npos)
                out.push_back(r);
        return out;
    }

    // A QoS 1 message on the camera's command topic, as the maker's cloud
    // would publish it.
    void Publish(const std::string &payload)
    {
        int st = -1;
        const std::string out = RunCapture(
            "ip netns exec " + ns + " mosquitto_pub -h localhost -p " + std::to_string(kBrokerPort) + " --cafile '" +
                pki.Path("ca.crt") + "' --cert '" + pki.Path("client.crt") + "' --key '" + pki.Path("client.key") +
                "' -q 1 -t 'orvane/generic/" + kSerial + "' -m '" + payload + "' 2>&1",
            &st);
        ASSERT_EQ(st, 0) << out;
    }

    std::string ns;
    bool made = false;
    std::unique_ptr<Peer> master, app;
    TestPki pki;
    TestFakeCloud cloud;
    TestBroker broker;
};

// A camera without a cloud UID takes the one registration hands out (stored,
// saved, and the P2P login moves to it). The LAN UID release gives it back
// to the cloud, forgets it and the broker endpoint, and factory-resets the
// camera; after the reboot the camera runs under its local UID, asks for a
// new certificate set, and registration refuses to attach until half an
// hour after the release.
TEST_F(CloudCamapp, RegistrationGivesTheUidAndTheUidReleaseHoldsTheNextAttachOff)
{
    StartCamera();
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(Path("/data/random_UID")) == kCloudUid; }, 60000))
        << app->Output() << ReadFile(cloud.log);
    const std::string local = ReadFile(Path("/data/uid_mac/random_uid")).substr(0, 20);
    ASSERT_EQ(local.size(), 20u);
    ASSERT_NE(local, kCloudUid);
    EXPECT_TRUE(WaitOutput(*master, std::string("register ") + kCloudUid, 60000)) << master->Output();
    EXPECT_EQ(Setting("SystemCfg.CFG", ".Deviceinfo.UID"), kCloudUid);
    // One attach, with the region id that the region reply gave.
    std::vector<std::string> attach = Requests("/api/serialNumber/attachUID");
    ASSERT_EQ(attach.size(), 1u) << ReadFile(cloud.log);
    EXPECT_NE(attach[0].find(std::string("\"body\": \"serial_number=") + kSerial + "&token="), std::string::npos)
        << attach[0];
    EXPECT_NE(attach[0].find("&company_id=QkFaMDlY&lang=cn&time_stamp="), std::string::npos) << attach[0];
    EXPECT_NE(attach[0].find("&p2ptype=2&DeviceSubType=1&region_id=9\""), std::string::npos) << attach[0];
    // The certificate set came the same way; its endpoint goes with the UID.
    ASSERT_TRUE(WaitUntil([&] { return Exists(Path("/data/endpoint")); }, 60000)) << app->Output();

    // The UID release from the LAN: answered with the serial number, then
    // the factory reset's reboot ends the program.
    const time_t before = time(nullptr);
    int st = -1;
    const std::string out =
        RunCapture("ip netns exec " + ns + " " + BinDir() + "/lan-client clean-uid --to " + kMasterIp + " 2>&1", &st);
    const time_t after = time(nullptr);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("reply cmd=40 len=56 flag=1"), std::string::npos) << out;
    EXPECT_NE(out.find(kSerial), std::string::npos) << out;
    EXPECT_EQ(app->Wait(60000), 3) << app->Output();
    const std::vector<std::string> detach = Requests("/api/serialNumber/detachUID");
    ASSERT_EQ(detach.size(), 1u) << ReadFile(cloud.log);
    EXPECT_NE(detach[0].find(std::string("&serial_number=") + kSerial + "&time_stamp="), std::string::npos)
        << detach[0];
    EXPECT_FALSE(Exists(Path("/data/random_UID")));
    EXPECT_FALSE(Exists(Path("/data/endpoint")));
    const long released = atol(ReadFile(Path("/data/clean_UID_time")).c_str());
    EXPECT_GE(released, long(before));
    EXPECT_LE(released, long(after));

    // After the reboot (the factory settings name the maker's cloud: the
    // test points them at fake-cloud again) the attach is refused, round
    // after round, while the camera logs in under its local UID and fetches
    // a new certificate set.
    PointAtTestCloud();
    const size_t localLogins = Count(master->Output(), "register " + local);
    // At debug level: the refusal, repeated every round, is an info line
    // once a minute and a debug line each round.
    StartCamera("CAMAPP_LOG_LEVEL=debug");
    const std::string refused = " ## less than 30 min after CLEAN UID, no get uid ##";
    ASSERT_TRUE(WaitUntil([&] { return Count(app->Output(), refused) >= 2; }, 60000)) << app->Output();
    EXPECT_EQ(Requests("/api/serialNumber/attachUID").size(), 1u) << ReadFile(cloud.log);
    EXPECT_FALSE(Exists(Path("/data/random_UID")));
    EXPECT_EQ(Setting("SystemCfg.CFG", ".Deviceinfo.UID"), local);
    EXPECT_TRUE(WaitUntil([&] { return Count(master->Output(), "register " + local) > localLogins; }, 60000))
        << master->Output();
    EXPECT_TRUE(WaitUntil([&] { return Exists(Path("/data/endpoint")); }, 60000)) << app->Output();
    EXPECT_EQ(Requests("/api/iot/createKeysAndCertificate").size(), 2u) << ReadFile(cloud.log);

    // Half an hour after the release the attach goes out again and the
    // cloud's UID comes back.
    const size_t cloudLogins = Count(master->Output(), std::string("register ") + kCloudUid);
    WriteFile(Path("/data/clean_UID_time"), std::to_string(time(nullptr) - 1801));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(Path("/data/random_UID")) == kCloudUid; }, 60000))
        << app->Output() << ReadFile(cloud.log);
    EXPECT_EQ(Requests("/api/serialNumber/attachUID").size(), 2u);
    EXPECT_TRUE(
        WaitUntil([&] { return Count(master->Output(), std::string("register ") + kCloudUid) > cloudLogins; }, 60000))
        << master->Output();
}

// A UID reset from the app (remote command 0xB021) on a registered camera:
// the UID file and the endpoint go and the factory reset reboots the camera.
// The registration thread sees the UID file gone before the reboot, but while
// the reset is pending it must not attach: the camera comes back without a
// UID from the cloud.
TEST_F(CloudCamapp, AppUidResetTakesNoNewUidBeforeTheReboot)
{
    WriteFile(Path("/data/random_UID"), kCloudUid);
    EditSettings("SystemCfg.CFG", std::string(".Deviceinfo.UID=\"") + kCloudUid + "\"");
    StartCamera();
    ASSERT_TRUE(WaitOutput(*master, std::string("register ") + kCloudUid, 60000)) << master->Output() << app->Output();
    ASSERT_TRUE(WaitUntil([&] { return Exists(Path("/data/endpoint")); }, 60000)) << app->Output();

    Peer viewer("exec ip netns exec " + ns + " " + BinDir() + "/kite-viewer --realm kite.test av " + kCloudUid +
                " --account admin --password qelto --seconds 3 --ioctrl 0xB021:x");
    EXPECT_EQ(app->Wait(60000), 3) << app->Output();
    EXPECT_EQ(viewer.Wait(30000), 0) << viewer.Output();
    EXPECT_NE(viewer.Output().find("ioctrl 0xb022 8"), std::string::npos) << viewer.Output();
    EXPECT_NE(app->Output().find("SetUidReset=1"), std::string::npos) << app->Output();
    // A registration round that runs in the reset's prompt and pause,
    // without the UID file, is refused (whether one runs there depends on
    // the machine's pace: the refusal itself is pinned by the registration
    // unit test); none attaches.
    EXPECT_TRUE(Requests("/api/serialNumber/attachUID").empty()) << ReadFile(cloud.log);
    EXPECT_FALSE(Exists(Path("/data/random_UID")));
    EXPECT_FALSE(Exists(Path("/data/endpoint")));
    EXPECT_FALSE(Exists(Path("/data/config/SystemCfg.CFG")));
}

// The certificate set from fake-cloud carries a TLS session to mosquitto; a
// published command lands in the saved alarm settings. The broker then stops
// under the session and starts again: the camera reconnects (asking the
// broker to keep its session now), subscribes again and the next command
// lands too, on the same certificate.
TEST_F(CloudCamapp, MqttCommandsTakeEffectAcrossABrokerRestart)
{
    std::filesystem::create_directories(Path("/broker"));
    ASSERT_TRUE(broker.Start(Path("/broker"), kBrokerPort, pki, pki, ns)) << ReadFile(broker.log);
    StartCamera();

    ASSERT_TRUE(WaitUntil([&] { return Exists(Path("/data/endpoint")); }, 60000))
        << app->Output() << ReadFile(cloud.log);
    int st = -1;
    const std::string verified = RunCapture(
        "openssl verify -CAfile '" + pki.Path("ca.crt") + "' '" + Path("/data/device.pem.crt") + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << verified;

    const std::string client = std::string("orvane_") + kSerial;
    const std::string subscribed = client + " 1 orvane/generic/" + kSerial;
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFile(broker.log), subscribed) == 1; }, 60000))
        << ReadFile(broker.log) << app->Output();
    EXPECT_EQ(Count(ReadFile(broker.log), " as " + client + " (p2, c1, k60"), 1u) << ReadFile(broker.log);

    Publish(R"({"cmd":"AIEnable","etk":"etk-first","endTime":1767225600,"IntervalTime":75})");
    ASSERT_TRUE(WaitUntil([&] { return Setting("Alarm.CFG", ".alarminfo.etk") == "etk-first"; }, 30000))
        << app->Output();
    EXPECT_EQ(Setting("Alarm.CFG", ".alarminfo.AiStatus"), "1");
    EXPECT_EQ(Setting("Alarm.CFG", ".alarminfo.endTime"), "1767225600");
    EXPECT_EQ(Setting("Alarm.CFG", ".alarminfo.Intervaltime"), "75");

    broker.Stop();
    ASSERT_TRUE(WaitOutput(*app, "mqtt session lost", 30000)) << app->Output();
    ASSERT_TRUE(broker.Start(Path("/broker"), kBrokerPort, pki, pki, ns)) << ReadFile(broker.log);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFile(broker.log), subscribed) == 2; }, 60000))
        << ReadFile(broker.log) << app->Output();
    EXPECT_EQ(Count(ReadFile(broker.log), " as " + client + " (p2, c0, k60"), 1u) << ReadFile(broker.log);

    Publish(R"({"cmd":"AIDisable","etk":"etk-second"})");
    ASSERT_TRUE(WaitUntil([&] { return Setting("Alarm.CFG", ".alarminfo.etk") == "etk-second"; }, 30000))
        << app->Output();
    EXPECT_EQ(Setting("Alarm.CFG", ".alarminfo.AiStatus"), "0");
    EXPECT_EQ(Requests("/api/iot/createKeysAndCertificate").size(), 1u) << ReadFile(cloud.log);
}

} // namespace
