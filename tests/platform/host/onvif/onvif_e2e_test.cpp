// camapp's ONVIF service as a real client sees it: the npm onvif package
// discovers the camera by WS-Discovery inside a network namespace of the
// test's own, logs in, reads the device and the stream URI (which ffmpeg
// plays), sets the clock, the brightness (the decoded picture gets brighter)
// and a text OSD, and receives a motion event by a pull point; without the
// login a set is refused. Then strangers on 300 addresses, the camera at the
// end of a veth: the owner still logs in and is served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "camapp_spawn.h"
#include "executor_fixture.h"
#include "held_connections.h"
#include "onvif_peer.h"
#include "test_support.h"

namespace {

// "key=value" lines of the client's output.
std::multimap<std::string, std::string> Lines(const std::string &out)
{
    std::multimap<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (size_t eq = line.find('='); eq != std::string::npos)
            m.emplace(line.substr(0, eq), line.substr(eq + 1));
    return m;
}

std::string First(const std::multimap<std::string, std::string> &m, const std::string &key)
{
    auto it = m.find(key);
    return it == m.end() ? "" : it->second;
}

class OnvifE2E : public ExecutorTest {
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "the camera runs in a network namespace of the test's own";
        ns = "onvif-" + std::to_string(getpid());
        ASSERT_EQ(system(("ip netns add " + ns).c_str()), 0);
        // Loopback carries the discovery multicast inside the namespace.
        ASSERT_EQ(system(("ip -n " + ns + " link set lo up && ip -n " + ns + " link set lo multicast on && ip -n " +
                          ns + " route add 239.0.0.0/8 dev lo")
                             .c_str()),
                  0);
        ASSERT_TRUE(StartExecutor());
    }
    void TearDown() override
    {
        KillCamapp(&app);
        if (!ns.empty()) [[maybe_unused]]
            int rc = system(("ip netns delete " + ns).c_str());
        ExecutorTest::TearDown();
    }
    void StartApp()
    {
        logPath = Path("/tmp/camapp.out");
        app = SpawnCamapp(root, logPath, ns);
        ASSERT_GT(app, 0);
    }
    std::string Out() { return ReadFile(logPath); }
    // Runs a command inside the namespace.
    std::string InNs(const std::string &cmd, int *status = nullptr)
    {
        return RunCapture("ip netns exec " + ns + " " + cmd, status);
    }
    std::multimap<std::string, std::string> Client(const std::string &args, const std::string &user = "admin",
                                                   const std::string &pass = "qelto")
    {
        // The servers restart after every network change: a step whose
        // connection was refused or cut by a restart is run again.
        std::multimap<std::string, std::string> out;
        for (int i = 0; i < 10; i++) {
            out = Lines(InNs("env ONVIF_USER='" + user + "' ONVIF_PASS='" + pass + "' node " + SourceDir() +
                             "/tests/tools/onvif-client/onvif_client.js " + args + " 2>&1"));
            std::string error = First(out, "error");
            if (error.find("ECONNREFUSED") == std::string::npos && error.find("ECONNRESET") == std::string::npos &&
                error.find("socket hang up") == std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return out;
    }
    // Mean luma of each of the first `frames` decoded frames of a session of
    // the stream (scaled to 32 x 32 for the sum); fewer when the stream
    // ended sooner.
    std::vector<double> FrameLumas(const std::string &uri, int frames)
    {
        std::string path = Path("/tmp/frames.gray");
        InNs("timeout 120 ffmpeg -v error -y -rtsp_transport tcp -i " + uri + " -frames:v " + std::to_string(frames) +
             " -vf scale=32:32 -f rawvideo -pix_fmt gray " + path);
        const std::string px = ReadFile(path);
        std::vector<double> lumas;
        for (size_t at = 0; at + 1024 <= px.size(); at += 1024) {
            double sum = 0;
            for (size_t i = at; i < at + 1024; i++)
                sum += static_cast<unsigned char>(px[i]);
            lumas.push_back(sum / 1024);
        }
        return lumas;
    }

    std::string ns;
    pid_t app = -1;
    std::string logPath;
};

TEST_F(OnvifE2E, AnOnvifClientFindsReadsSetsAndHearsTheCamera)
{
    // A camera with a serial number and no "/app/onvif_config.xml".
    std::filesystem::create_directories(Path("/data"));
    std::ofstream(Path("/data/random_Number")) << "SN2026ONVIF000007";
    StartApp();
    auto serving = [&] { return Out().find("ONVIF: serving on port") != std::string::npos; };
    for (int i = 0; i < 300 && !serving(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(serving()) << Out();

    auto found = Client("discover");
    ASSERT_EQ(First(found, "xaddr"), "127.0.0.1:8000/onvif/device_service") << Out();

    auto info = Client("info 127.0.0.1 8000");
    EXPECT_EQ(First(info, "error"), "") << Out();
    EXPECT_EQ(First(info, "profiles"), "2");
    // The device information is the camera's own, as its settings (and the
    // LAN search) give it.
    auto setting = [&](const std::string &key) {
        std::string v = RunCapture("jq -r .Deviceinfo." + key + " '" + Path("/data/config/SystemCfg.CFG") + "'");
        return v.substr(0, v.find('\n'));
    };
    EXPECT_EQ(First(info, "manufacturer"), "Orvane");
    EXPECT_EQ(First(info, "model"), setting("DeviceName"));
    EXPECT_EQ(First(info, "firmware"), setting("SoftwareVer"));
    EXPECT_EQ(First(info, "firmware").rfind("TB80LAN_V", 0), 0u) << First(info, "firmware");
    EXPECT_EQ(First(info, "serial"), "SN2026ONVIF000007");
    EXPECT_EQ(First(info, "hardware"), setting("HardwareVer"));
    std::string uri = First(info, "uri");
    ASSERT_EQ(uri, "rtsp://127.0.0.1:554/video1");
    std::string codec = InNs("ffprobe -v error -rtsp_transport tcp -select_streams v -show_entries stream=codec_name "
                             "-of csv=p=0 " +
                             uri);
    EXPECT_TRUE(codec == "h264\n" || codec == "hevc\n") << codec;

    auto time = Client("time 127.0.0.1 8000");
    ASSERT_EQ(First(time, "sent"), "2027-02-28T23:59:58.000Z") << First(time, "error");
    std::string read = First(time, "read");
    EXPECT_EQ(read.substr(0, 17), "2027-02-28T23:59:") << read;

    // A brightness set shows in the picture within a second of the stream
    // (25 frames) of a session begun after its answer: dark by the last of
    // them, then brighter in one of them, however long a loaded machine
    // takes to start the sessions.
    auto dark = Client("brightness 127.0.0.1 8000 5");
    ASSERT_EQ(First(dark, "brightness"), "5") << First(dark, "error");
    const std::vector<double> darkFrames = FrameLumas(uri, 25);
    ASSERT_EQ(darkFrames.size(), 25u);
    const double before = darkFrames.back();
    auto bright = Client("brightness 127.0.0.1 8000 95");
    ASSERT_EQ(First(bright, "brightness"), "95") << First(bright, "error");
    const std::vector<double> brightFrames = FrameLumas(uri, 25);
    ASSERT_EQ(brightFrames.size(), 25u);
    EXPECT_TRUE(std::any_of(brightFrames.begin(), brightFrames.end(), [&](double l) { return l > before + 20; }))
        << "mean luma " << before << " -> " << testing::PrintToString(brightFrames);

    auto osd = Client("osd 127.0.0.1 8000 'Gate 4'");
    EXPECT_EQ(First(osd, "osd"), "Gate 4") << First(osd, "error");

    auto noauth = Client("noauth 127.0.0.1 8000", "", "");
    EXPECT_NE(First(noauth, "set"), "accepted");
    EXPECT_NE(First(noauth, "set").find("Sender not Authorized"), std::string::npos) << First(noauth, "set");
    EXPECT_EQ(First(noauth, "time"), "open");

    auto motion = Client("motion 127.0.0.1 8000 90");
    bool moved = false;
    for (auto [k, v] : motion)
        moved = moved || (k == "event" && v == "tns1:RuleEngine/CellMotionDetector/Motion IsMotion=true");
    EXPECT_TRUE(moved) << First(motion, "event") << First(motion, "error");
}

// Something other than a file where the owner's addresses are kept (here a
// FIFO at both, whose open would wait for a writer) holds neither the start
// nor the services: each is set aside with one line, and ONVIF serves within
// a minute of the start.
TEST_F(OnvifE2E, FifosWhereTheTrustedAddressesAreKeptHoldNothing)
{
    const std::string p2p = Path("/data/trusted_logins_p2p"), onvif = Path("/data/trusted_logins_onvif");
    ASSERT_EQ(mkfifo(p2p.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(onvif.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    StartApp();
    std::multimap<std::string, std::string> info;
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        if (Out().find("ONVIF: serving on port") != std::string::npos) {
            info = Client("info 127.0.0.1 8000");
            if (First(info, "profiles") == "2")
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(First(info, "profiles"), "2") << testing::PrintToString(info) << "\n" << Out();
    EXPECT_LE(ms, 60000);
    printf("ONVIF answered with FIFOs at both trusted-addresses paths %lld ms after the start\n",
           static_cast<long long>(ms));
    for (const std::string &path : {p2p, onvif}) {
        EXPECT_TRUE(std::filesystem::is_fifo(path + ".bad")) << path;
        EXPECT_EQ(Occurrences(Out(), path + " is not a regular file: not read, set aside"), 1u) << path << "\n"
                                                                                                << Out();
    }
}

// --- Strangers on 300 addresses ---

constexpr int kStrangers = 300;
constexpr int kOwnerTries = 12;

// Stranger i's address, in 10.77.0.0/16.
std::string Stranger(int i) { return "10.77." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }
// The owner's usual address and its new ones, in 10.88.0.0/16.
const char kOwnerUsual[] = "10.88.0.2";
std::string OwnerNew(int i) { return "10.88.1." + std::to_string(1 + i); }

// The camera's address at the end of the veth, and its ONVIF port.
const char kCamera[] = "10.0.0.1";
constexpr int kOnvifPort = 8000;

// One request from `from` and its answer ("" when not connected).
std::string Exchange(const std::string &from, const std::string &request, int waitMs = 10000)
{
    int fd = ConnectFrom(from, kOnvifPort, kCamera);
    if (fd < 0)
        return "";
    std::string reply;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
        reply = ReadUntilClosed(fd, waitMs);
    close(fd);
    return reply;
}

std::string Post(const std::string &header, const std::string &body)
{
    const std::string envelope = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/"
                                 "soap-envelope\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">" +
                                 header + "<s:Body>" + body + "</s:Body></s:Envelope>";
    return "POST /onvif/device_service HTTP/1.1\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
           std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

// GetDeviceInformation (which needs the login) with a WS-UsernameToken of
// admin and password, created at `created` (xsd:dateTime).
std::string DeviceInformation(const std::string &password, const std::string &created)
{
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    std::string material(reinterpret_cast<char *>(nonce), sizeof nonce);
    material += created + password;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(material.data()), material.size(), digest);
    auto base64 = [](const unsigned char *p, size_t n) {
        std::string out(4 * ((n + 2) / 3) + 1, '\0');
        out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), p, int(n))));
        return out;
    };
    const std::string header =
        "<s:Header><wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken><wsse:Username>admin</wsse:Username>"
        "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
        "#PasswordDigest\">" +
        base64(digest, sizeof digest) + "</wsse:Password><wsse:Nonce>" + base64(nonce, sizeof nonce) +
        "</wsse:Nonce><wsu:Created>" + created + "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>";
    return Post(header, "<tds:GetDeviceInformation/>");
}

bool Ok(const std::string &reply) { return reply.compare(0, 13, "HTTP/1.1 200 ") == 0; }

// The camera at 10.0.0.1 on one end of a veth; the other end, in a
// namespace of the test's own, holds the strangers' addresses in one /16
// and the owner's in another. The test's client threads enter that
// namespace.
class OnvifCrowdE2E : public OnvifE2E {
protected:
    void SetUp() override
    {
        OnvifE2E::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        clientNs = ns + "-c";
        const std::string cam = "ovc" + std::to_string(getpid()), cli = "ovs" + std::to_string(getpid());
        ASSERT_EQ(system(("ip netns add " + clientNs).c_str()), 0);
        const std::string batch = Path("/tmp/addresses.batch");
        {
            std::ofstream out(batch);
            out << "link set lo up\nlink set " << cli << " up\naddress add " << kOwnerUsual << "/8 dev " << cli << "\n";
            for (int i = 0; i < kOwnerTries; i++)
                out << "address add " << OwnerNew(i) << "/8 dev " << cli << "\n";
            for (int i = 0; i < kStrangers; i++)
                out << "address add " << Stranger(i) << "/8 dev " << cli << "\n";
        }
        ASSERT_EQ(system(("ip link add " + cam + " netns " + ns + " type veth peer name " + cli + " netns " + clientNs +
                          " && ip -n " + ns + " address add 10.0.0.1/8 dev " + cam + " && ip -n " + ns + " link set " +
                          cam + " up && ip -n " + clientNs + " -batch " + batch)
                             .c_str()),
                  0);
        nsFd = open(("/run/netns/" + clientNs).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(nsFd, 0);
        StartApp();
        auto serving = [&] { return Out().find("ONVIF: serving on port") != std::string::npos; };
        for (int i = 0; i < 300 && !serving(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(serving()) << Out();
        // The camera's UTC, for the tokens' Created.
        std::string reply;
        for (int i = 0; i < 50 && !Ok(reply); i++) {
            reply = InClients([] { return Exchange(kOwnerUsual, Post("", "<tds:GetSystemDateAndTime/>")); });
            if (!Ok(reply))
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(reply, m,
                                      std::regex("UTCDateTime><tt:Time><tt:Hour>(\\d+)</tt:Hour><tt:Minute>(\\d+)</"
                                                 "tt:Minute><tt:Second>(\\d+)</tt:Second></tt:Time><tt:Date><tt:Year>("
                                                 "\\d+)</tt:Year><tt:Month>(\\d+)</tt:Month><tt:Day>(\\d+)<")))
            << reply;
        tm t{};
        t.tm_hour = std::stoi(m[1]);
        t.tm_min = std::stoi(m[2]);
        t.tm_sec = std::stoi(m[3]);
        t.tm_year = std::stoi(m[4]) - 1900;
        t.tm_mon = std::stoi(m[5]) - 1;
        t.tm_mday = std::stoi(m[6]);
        cameraAhead = timegm(&t) - time(nullptr);
    }
    void TearDown() override
    {
        if (nsFd >= 0)
            close(nsFd);
        if (!clientNs.empty()) [[maybe_unused]]
            int rc = system(("ip netns delete " + clientNs).c_str());
        OnvifE2E::TearDown();
    }
    // Runs fn on a thread in the clients' namespace and returns its result.
    std::string InClients(const std::function<std::string()> &fn)
    {
        std::string result;
        std::thread([&] {
            if (setns(nsFd, CLONE_NEWNET) == 0)
                result = fn();
        }).join();
        return result;
    }
    // Starts fn on a thread in the clients' namespace.
    std::thread ClientThread(std::function<void()> fn)
    {
        return std::thread([this, fn] {
            if (setns(nsFd, CLONE_NEWNET) == 0)
                fn();
        });
    }
    // Now on the camera's clock, as xsd:dateTime.
    std::string Created() const
    {
        const time_t now = time(nullptr) + cameraAhead;
        tm t{};
        gmtime_r(&now, &t);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
        return text;
    }

    std::string clientNs;
    int nsFd = -1;
    time_t cameraAhead = 0;
};

// Strangers guess the password from 300 addresses, about 60 times a second
// in turn; the owner mistypes once from its usual address, then logs in
// every 5 s from it and from an address never used before: every login of
// the owner's is taken, the first at once.
TEST_F(OnvifCrowdE2E, GuessesFromThreeHundredAddressesLeaveTheOwnerIn)
{
    std::atomic<bool> stop{false};
    std::atomic<int> guesses{0};
    std::thread strangers = ClientThread([&] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; !stop; i++) {
            Exchange(Stranger(i % kStrangers), DeviceInformation("guess" + std::to_string(i), Created()), 5000);
            guesses++;
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
    });
    // Every stranger address has guessed before the owner's typo.
    const auto start = std::chrono::steady_clock::now();
    while (guesses < 2 * kStrangers && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = guesses;
    int usualIn = 0, newIn = 0;
    InClients([&] {
        Exchange(kOwnerUsual, DeviceInformation("qelt0", Created()));
        for (int i = 0; i < kOwnerTries; i++) {
            const auto at = std::chrono::steady_clock::now();
            usualIn += Ok(Exchange(kOwnerUsual, DeviceInformation("qelto", Created()))) ? 1 : 0;
            newIn += Ok(Exchange(OwnerNew(i), DeviceInformation("qelto", Created()))) ? 1 : 0;
            std::this_thread::sleep_until(at + std::chrono::seconds(5));
        }
        return std::string();
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    strangers.join();
    printf("onvif guessing: strangers=%d guesses=%d (%d before the owner's typo) in %.0f s; owner usual=%d/%d "
           "new=%d/%d\n",
           kStrangers, int(guesses), before, seconds, usualIn, kOwnerTries, newIn, kOwnerTries);
    ASSERT_GE(before, 2 * kStrangers) << "the strangers' guesses were not answered";
    EXPECT_EQ(usualIn, kOwnerTries) << Out();
    EXPECT_EQ(newIn, kOwnerTries);
}

// Strangers on 300 addresses take the ONVIF connections while the owner,
// from its usual address, asks ten times: each request is served.
//  - Dribble: four connections from each address that send a request's
//    first line and no more, each reconnecting at once when the camera
//    closes it; the owner asks GetSystemDateAndTime.
//  - Snapshots: anonymous snapshot GETs over 32 connections at a time, each
//    from the next address; the owner takes snapshots with curl --digest.
class OnvifCrowdPlaces : public OnvifCrowdE2E, public testing::WithParamInterface<bool> {};

TEST_P(OnvifCrowdPlaces, TheOwnersRequestsAreServed)
{
    const bool dribble = GetParam();
    std::atomic<bool> stop{false};
    std::atomic<int> strangers{0};
    std::vector<std::thread> crowd;
    if (dribble)
        crowd.push_back(ClientThread([&] {
            HoldConnections(
                4 * kStrangers, [](int i) { return ConnectFrom(Stranger(i % kStrangers), kOnvifPort, kCamera); },
                "POST /onvif/device_service HTTP/1.1\r\n", stop, &strangers);
        }));
    else
        for (int t = 0; t < 32; t++)
            crowd.push_back(ClientThread([&, t] {
                const std::string get = "GET /onvif/snapshot?profile=1 HTTP/1.1\r\n\r\n";
                for (int i = t; !stop; i += 32)
                    if (Exchange(Stranger(i % kStrangers), get, 5000).compare(0, 13, "HTTP/1.1 401 ") == 0)
                        strangers++;
            }));
    // The crowd at full strength: connections given up for others, or the
    // GETs flowing.
    const auto start = std::chrono::steady_clock::now();
    while (strangers < 500 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = strangers;
    int served = 0;
    for (int i = 0; i < 10; i++) {
        if (dribble)
            served +=
                Ok(InClients([] { return Exchange(kOwnerUsual, Post("", "<tds:GetSystemDateAndTime/>")); })) ? 1 : 0;
        else
            served +=
                RunCapture("ip netns exec " + clientNs + " curl -s --max-time 10 --digest -u admin:qelto --interface " +
                           std::string(kOwnerUsual) +
                           " -o /dev/null -w '%{http_code}' 'http://10.0.0.1:8000/onvif/snapshot?profile=1'") == "200"
                    ? 1
                    : 0;
    }
    const int during = strangers - before;
    stop = true;
    for (std::thread &t : crowd)
        t.join();
    printf("onvif crowd %s: strangers=%d owner_served=%d/10 stranger_%s=%d meanwhile\n",
           dribble ? "dribble" : "snapshots", kStrangers, served, dribble ? "reconnects" : "gets", during);
    EXPECT_GE(before, 500) << "the strangers' connections were neither served nor given up";
    EXPECT_EQ(served, 10) << Out();
}

INSTANTIATE_TEST_SUITE_P(Crowds, OnvifCrowdPlaces, testing::Values(true, false),
                         [](const auto &info) { return std::string(info.param ? "Dribble" : "Snapshots"); });

} // namespace
