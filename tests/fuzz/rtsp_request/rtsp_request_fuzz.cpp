// The RTSP server kit's request road as a client drives it: bytes arrive in
// reads of a size the input picks, requests and interleaved packets are cut
// out of the connection's buffer, each request is checked against the
// digest credentials, its URL split, its transports chosen from, and its
// reply serialised. The same bytes, as a datagram to a session's RTCP port,
// go through the check of the client's receiver reports.
// Input: byte 0 is the read size (0: one read), the rest is what the client sends.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "../fuzz_require.h"
#include "rtsp_internal.h"

using namespace rtspkit;

namespace {

// The nonce of the kept corpus's digest answers.
const char kNonce[] = "0123456789abcdef0123456789abcdef";

void answer(const Connection &c, const Request &r)
{
    Authorise(c, r);
    TransportChoice tr;
    if (ChooseTransport(r.Header("transport"), 1, {2, 3}, &tr)) {
        int lo = tr.tcp ? 0 : 1, hi = tr.tcp ? 255 : 65535;
        require(tr.rtp >= lo && tr.rtp <= hi && tr.rtcp >= lo && tr.rtcp <= hi && tr.rtp != tr.rtcp);
        require(!tr.tcp || (tr.rtp != 2 && tr.rtp != 3 && tr.rtcp != 2 && tr.rtcp != 3));
    }
    int track = 0;
    std::string url = StreamUrl(r.url, &track);
    require(url.size() <= r.url.size());
    char host[128], path[256];
    int port = 0;
    if (rtsp_parse_url(url.c_str(), host, sizeof host, &port, path, sizeof path) == 0)
        require(port >= 1 && port <= 65535 && host[0] != '\0' && path[0] == '/');
    Reply rep;
    std::string out = Serialize(r, rep);
    require(out.rfind("RTSP/1.0 200 OK\r\n", 0) == 0 && out.size() >= 4 &&
            out.compare(out.size() - 4, 4, "\r\n\r\n") == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_kit.cfg.need_auth = 1;
    g_kit.cfg.user_num = 1;
    snprintf(g_kit.cfg.users[0].username, sizeof g_kit.cfg.users[0].username, "admin");
    snprintf(g_kit.cfg.users[0].password, sizeof g_kit.cfg.users[0].password, "secret");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // A report counts only when whole: in 32-bit words, with a block.
    if (RtcpReportsOn(data + 1, size - 1, 0x11223344))
        require(size - 1 >= 32 && (size - 1) % 4 == 0);
    Connection c;
    c.nonce = kNonce;
    const size_t read = data[0] == 0 ? size : data[0];
    std::string buf;
    for (size_t off = 1; off < size; off += read) {
        buf.append(reinterpret_cast<const char *>(data) + off, std::min(read, size - off));
        while (!buf.empty()) {
            Request r;
            RequestCut cut = CutRequest(&buf, &r);
            if (cut == RequestCut::NeedMore)
                break;
            if (cut == RequestCut::Request)
                answer(c, r);
            else if (cut != RequestCut::Interleaved)
                return 0; // the connection closes
        }
        if (buf.size() > kMaxRequestBytes)
            return 0;
    }
    return 0;
}
