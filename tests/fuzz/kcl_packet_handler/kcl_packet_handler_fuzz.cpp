// Fuzz harness of the connection layer's packet dispatcher, fed through the
// real datagram reader: every input is one KCL message in plaintext that is
// scrambled as a peer would and handed to kcl_ReceiveDatagram.
//
// Input: byte 0 chooses the sender and socket (bit 0: a master of the
// device's group or a peer on the LAN; bit 6 with bit 0: the master the
// device reaches behind NAT64; bit 1: arrived on the LAN-search socket,
// else on the main socket); the rest is the message.
//
// The layer runs as a logged-in device with listening started, so the
// handlers of every family are reachable. Its sockets exist only inside a
// network namespace of the process's own (the harness makes one when it
// may); elsewhere answers go nowhere.
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kcl_internal.h"

namespace {

const char kUid[] = "FUZZDEVICE0000000001";
const char kMaster[] = "10.1.2.3";
const char kNat64Master[] = "64:ff9b::a01:204";
const char kPeer[] = "192.168.7.9";

int gInputs;

void setUp()
{
    bool ownNetns = unshare(CLONE_NEWNET) == 0 && system("ip link set lo up >/dev/null 2>&1") == 0;
    KCL_Set_LanSearchPort(32761);
    if (KCL_Initialize2(0) != 0)
        abort();
    KCL_Set_Device_Name("fuzz");
    memcpy(gDeviceUid, kUid, sizeof kUid);
    gLoginRunning = 1;
    if (ownNetns) {
        kcl_CreateMainSocket();
        kcl_CreateLanSocket();
    }
    KCL_Listen(1);
    // The device's group: one master.
    uint8_t record[84] = {};
    memcpy(record, kUid, 20);
    record[68] = 1;
    record[70] = 2;
    record[72] = 3;
    kcl_DeviceInfoInsert(record);
    uint16_t vpg[3] = {1, 2, 3};
    uint8_t master[16];
    kcl_MakeSockaddr16(kMaster, htons(10240), master);
    kcl_ServerListMerge(vpg, 1, master);
    // A second master, listed by a query server behind NAT64.
    gProcEnvVar.nat64 = true;
    gProcEnvVar.nat64Prefix[1] = 0x64;
    gProcEnvVar.nat64Prefix[2] = 0xFF;
    gProcEnvVar.nat64Prefix[3] = 0x9B;
    kcl_MakeSockaddr16("10.1.2.4", htons(10240), master);
    kcl_ServerListMerge(vpg, 1, master);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < 1 + KCL_HEADER_SIZE || size > 1 + KCL_MAX_MESSAGE)
        return 0;
    uint8_t selector = data[0];
    std::vector<uint8_t> plain(data + 1, data + size);
    // The reader drops messages whose length disagrees with the header: make
    // most inputs agree so that the handlers see them.
    if (!(selector & 0x80)) {
        uint16_t pl = static_cast<uint16_t>(plain.size() - KCL_HEADER_SIZE);
        plain[4] = static_cast<uint8_t>(pl);
        plain[5] = static_cast<uint8_t>(pl >> 8);
        plain[0] = 0x04;
        plain[1] = 0x02;
    }
    std::vector<uint8_t> wire(plain.size());
    int span = (plain[3] & KCL_FLAG_PARTIAL) ? KCL_PARTIAL_SPAN : static_cast<int>(plain.size());
    kcl_Scramble(plain.data(), wire.data(), static_cast<int>(plain.size()), span);
    TConnection *conn = (selector & 0x02) ? gKcl.lanSock : gKcl.udp;
    const char *src = (selector & 0x01) ? ((selector & 0x40) ? kNat64Master : kMaster) : kPeer;
    uint16_t port = htons((selector & 0x01) ? 10240 : static_cast<uint16_t>(40000 + (selector >> 2)));
    kcl_UDPMessageCallback(conn, src, port, wire.data(), static_cast<int>(wire.size()), nullptr);
    // Read queues are capped per channel, not per process: release the
    // sessions now and then so memory stays bounded.
    if (++gInputs % 64 == 0) {
        for (int sid = 0; sid < 128; sid++)
            KCL_Session_Close(sid);
    }
    return 0;
}
