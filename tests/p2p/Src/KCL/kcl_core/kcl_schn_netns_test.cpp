// The DTLS secure channel end to end: kite-device serves channel 1 with
// DTLS (PSK), kite-viewer connects on the LAN and runs the client; both
// ends read and write the channel from two threads at once.
#include "kcl_netns_fixture.h"

namespace {

const char kUid[] = "KCLDTLSDEVICE0000001";

class Dtls : public NetnsPair {
protected:
    // Returns only once the device has printed "login-flags 1", so a viewer started afterwards
    // finds it logged in. EXPECT is used because ASSERT can't leave a function that returns a
    // value; after a failed wait the peer is still returned and the test goes on.
    std::unique_ptr<Peer> Device()
    {
        auto p = std::make_unique<Peer>(In(dev, BinDir() + "/kite-device --uid " + kUid + " --dtls viewer:s3cr3t-k3y"));
        EXPECT_TRUE(WaitOutput(*p, "login-flags 1")) << p->Output();
        return p;
    }
    // Doesn't wait for anything: each test decides whether the viewer's exit code or the device's
    // output settles the result.
    std::unique_ptr<Peer> Viewer(const std::string &args)
    {
        return std::make_unique<Peer>(In(view, BinDir() + "/kite-viewer connect " + kUid + " " + args));
    }
};

TEST_F(Dtls, TheRightKeyCompletesTheHandshakeAndCarriesMessagesWrittenWhileEchoesAreRead)
{
    auto device = Device();
    auto viewer = Viewer("--dtls viewer:s3cr3t-k3y");
    ASSERT_EQ(viewer->Wait(60000), 0) << viewer->Output() << device->Output();
    EXPECT_NE(viewer->Output().find("dtls ok TLS-PSK-WITH-AES-128-CBC-SHA256"), std::string::npos) << viewer->Output();
    EXPECT_NE(viewer->Output().find("dtls echo ok 200"), std::string::npos) << viewer->Output();
    // The viewer has exited by now, so its output was searched directly; the device keeps running
    // and may print its line later, hence the wait.
    EXPECT_TRUE(WaitOutput(*device, "dtls 0 ok TLS-PSK-WITH-AES-128-CBC-SHA256")) << device->Output();
}

TEST_F(Dtls, AWrongKeyFailsTheHandshakeOnBothEnds)
{
    auto device = Device();
    auto viewer = Viewer("--dtls viewer:wrong-key");
    ASSERT_EQ(viewer->Wait(60000), 1) << viewer->Output() << device->Output();
    EXPECT_NE(viewer->Output().find("dtls failed"), std::string::npos) << viewer->Output();
    EXPECT_TRUE(WaitOutput(*device, "dtls 0 failed")) << device->Output();
}

TEST_F(Dtls, PlainDataOnTheChannelShowsAPeerThatDoesNotSpeakDtls)
{
    auto device = Device();
    auto viewer = Viewer("--dtls-plain --hold 5");
    // Judged by the device alone, within 20000 ms; the viewer's exit code is not checked.
    EXPECT_TRUE(WaitOutput(*device, "dtls 0 failed -50001", 20000)) << device->Output() << viewer->Output();
}

} // namespace
