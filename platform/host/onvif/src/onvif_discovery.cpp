// WS-Discovery: probes on UDP 3702 (multicast 239.255.255.250) are matched
// against the camera's types and scopes and answered to the sender with the
// device service's address on the interface that reaches it; Hello at start
// and Bye at stop go to the multicast group. Discoverable mode only.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "onvif_internal.h"

namespace onvifkit {

namespace {

// DiscoveryStart joins this group and Group() sends to it, so both have to use the same constant.
const char kGroup[] = "239.255.255.250";
const char kNsDiscovery[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
// Loop reads into a buffer one byte longer than this: recvfrom cuts a longer datagram without an
// error, and that extra byte is what shows it was too long.
constexpr size_t kMaxProbe = 8192;

// -1 while discovery is off. It is set before the thread starts and cleared after the join, so
// Loop sees one value for its whole life.
int g_fd = -1;
// Set by the stopping thread and read by Loop between polls, hence atomic.
std::atomic<bool> g_stop{false};
// A joinable std::thread destroyed at process exit would call std::terminate, so the object lives
// on the heap and is left there.
std::thread &g_thread = *new std::thread; // never destroyed, as the service's
// Needs no lock between announcements and answers: Hello goes out before the thread starts and Bye
// after it is joined. It is not reset on a restart, so the numbers keep rising under the constant
// InstanceId.
unsigned g_messageNumber = 0;

std::string MessageId() { return "urn:uuid:" + NewUuid(); }

// One space-separated list, as d:Scopes takes it; no configured scopes give an empty string.
std::string Scopes()
{
    std::string s;
    for (int i = 0; i < g_cfg.scopes.num && i < ONVIF_MAX_SCOPES; i++)
        s += (s.empty() ? "" : " ") + std::string(g_cfg.scopes.items[i]);
    return s;
}

// The action is the last path segment only, such as "Hello", and the body must already be XML,
// since it goes in as it stands. A non-empty relatesTo marks a reply.
std::string DiscoveryEnvelope(const std::string &action, const std::string &relatesTo, const std::string &body)
{
    std::string h = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
                    " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
                    " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
                    " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""
                    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><SOAP-ENV:Header>" +
                    Tag("wsa:MessageID", MessageId());
    // A reply names the probe's MessageID and goes to the anonymous role; an announcement goes to
    // the discovery URN instead.
    if (!relatesTo.empty())
        h += Tag("wsa:RelatesTo", relatesTo) +
             "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>";
    else
        h += "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>";
    // Incremented before use, so the first message of the process carries 1.
    h += Tag("wsa:Action", "http://schemas.xmlsoap.org/ws/2005/04/discovery/" + action) +
         "<d:AppSequence InstanceId=\"1\" MessageNumber=\"" + std::to_string(++g_messageNumber) + "\"/>";
    return h + "</SOAP-ENV:Header><SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The camera's own part of Hello, Bye and ProbeMatch.
std::string Endpoint(const std::string &xaddr)
{
    // The prefixes wsa, d, dn and tds are declared by DiscoveryEnvelope, so this fragment is valid
    // only inside it. The two types have to agree with the names TypesMatch accepts.
    std::string e = "<wsa:EndpointReference>" + Tag("wsa:Address", std::string("urn:uuid:") + g_cfg.uuid) +
                    "</wsa:EndpointReference><d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>" +
                    Tag("d:Scopes", Scopes());
    // Bye passes an empty address and so carries no XAddrs.
    if (!xaddr.empty())
        e += Tag("d:XAddrs", xaddr);
    return e + "<d:MetadataVersion>1</d:MetadataVersion>";
}

// Address of this host on the route towards peer.
std::string LocalAddressToward(const sockaddr_in &peer)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Stays empty if any of the calls below fails.
    char text[INET_ADDRSTRLEN] = "";
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0)
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    if (fd >= 0)
        close(fd);
    return text;
}

std::string XAddr(const std::string &addr)
{
    return "http://" + addr + ":" + std::to_string(onvif_kit_port()) + kDevicePath;
}

// Every type asked for is one of ours ("prefix:Name", any prefix).
bool TypesMatch(const std::string &types)
{
    // An empty list never enters the loop and so matches.
    size_t pos = 0;
    while (pos < types.size()) {
        size_t end = types.find_first_of(" \t\r\n", pos);
        std::string t = types.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Steps over one separator; a run of them yields empty tokens, which are skipped. For
        // "dn:NetworkVideoTransmitter tds:Device" the first end is 26 and the next token starts at
        // 27.
        pos = end == std::string::npos ? types.size() : end + 1;
        if (t.empty())
            continue;
        // Drops the prefix without looking up its namespace: "tds:Device" becomes "Device", and a
        // name with no colon is kept whole.
        std::string local = t.substr(t.find(':') == std::string::npos ? 0 : t.find(':') + 1);
        if (local != "NetworkVideoTransmitter" && local != "Device")
            return false;
    }
    return true;
}

// Every scope asked for is a prefix (by whole path segments) of one of ours.
bool ScopesMatch(const std::string &scopes)
{
    // Split the same way as in TypesMatch; a probe without scopes matches.
    size_t pos = 0;
    while (pos < scopes.size()) {
        size_t end = scopes.find_first_of(" \t\r\n", pos);
        std::string want = scopes.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? scopes.size() : end + 1;
        if (want.empty())
            continue;
        bool found = false;
        for (int i = 0; i < g_cfg.scopes.num && !found; i++) {
            std::string have = g_cfg.scopes.items[i];
            found = have.compare(0, want.size(), want) == 0 &&
                    (have.size() == want.size() || have[want.size()] == '/' || want.back() == '/');
        }
        if (!found)
            return false;
    }
    return true;
}

// Best effort, as the result is not looked at. Sending from the bound socket makes the discovery
// port the source port of answers and announcements.
void SendTo(const std::string &msg, const sockaddr_in &to)
{
    sendto(g_fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

sockaddr_in Group()
{
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(ONVIF_DISCOVERY_PORT);
    inet_pton(AF_INET, kGroup, &g.sin_addr);
    return g;
}

// The action names both the body element and the last segment of wsa:Action, so it must be spelled
// as WS-Discovery spells it.
void Announce(const char *action)
{
    sockaddr_in g = Group();
    // With several interfaces, Hello carries the address of the one the multicast route uses.
    std::string addr = LocalAddressToward(g);
    std::string body = std::string("<d:") + action + ">" + Endpoint(strcmp(action, "Bye") == 0 ? "" : XAddr(addr)) +
                       "</d:" + action + ">";
    SendTo(DiscoveryEnvelope(action, "", body), g);
}

} // namespace

// An empty result means stay silent: malformed XML, another operation or a mismatch gets no SOAP
// fault back, and the parsed fault is discarded.
std::string ProbeAnswer(const std::string &datagram, const sockaddr_in &from)
{
    SoapRequest req;
    Fault fault;
    if (!ParseSoap(datagram, &req, &fault) || req.name != "Probe" || req.ns != kNsDiscovery)
        return "";
    // Discoverable is read for each probe, so while it is off the socket stays open and probes go
    // unanswered.
    if (!g_cfg.discoverable || !TypesMatch(ChildText(req.op, "Types")) || !ScopesMatch(ChildText(req.op, "Scopes")))
        return "";
    // The route is looked up per sender, so clients on different networks can be given different
    // addresses.
    std::string body = "<d:ProbeMatches><d:ProbeMatch>" + Endpoint(XAddr(LocalAddressToward(from))) +
                       "</d:ProbeMatch></d:ProbeMatches>";
    return DiscoveryEnvelope("ProbeMatches", ChildText(req.header, "MessageID"), body);
}

namespace {

void Answer(const char *data, size_t len, const sockaddr_in &from)
{
    std::string reply = ProbeAnswer(std::string(data, len), from);
    if (!reply.empty())
        SendTo(reply, from);
}

void Loop()
{
    std::vector<char> buf(kMaxProbe + 1);
    while (!g_stop) {
        pollfd p{g_fd, POLLIN, 0};
        // The 200 ms timeout bounds how long an idle loop takes to notice g_stop, and so how long
        // DiscoveryStop waits. Timeouts and poll errors both just go round again.
        if (poll(&p, 1, 200) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(g_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        // A datagram larger than any probe is dropped unread.
        if (n > 0 && static_cast<size_t>(n) <= kMaxProbe && from.sin_family == AF_INET)
            Answer(buf.data(), static_cast<size_t>(n), from);
    }
}

} // namespace

void DiscoveryStart()
{
    // If this fails g_fd stays -1, which makes a later DiscoveryStop do nothing.
    g_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_fd < 0)
        return;
    int one = 1;
    // Lets other discovery programs on the host that also set it share the port; it has to come
    // before bind.
    setsockopt(g_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ONVIF_DISCOVERY_PORT);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq m{};
    inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
    // Leaves the choice of the joining interface to the kernel.
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (bind(g_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        setsockopt(g_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        // Logged before close, which could overwrite errno.
        onvif_kit_log("WS-Discovery off: %s\n", strerror(errno));
        close(g_fd);
        g_fd = -1;
        return;
    }
    if (g_cfg.discoverable)
        Announce("Hello");
    // Cleared before the thread starts; after an earlier stop it is still true and Loop would
    // return at once.
    g_stop = false;
    g_thread = std::thread(Loop);
}

void DiscoveryStop()
{
    if (g_fd < 0)
        return;
    g_stop = true;
    // Joined before Bye and close: the loop would otherwise share the message counter with Bye and
    // could poll a descriptor that is closed or already reused.
    g_thread.join();
    if (g_cfg.discoverable)
        Announce("Bye");
    close(g_fd);
    g_fd = -1;
}

} // namespace onvifkit
