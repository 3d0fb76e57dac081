// WS-Discovery's probe road as any host on the LAN drives it: a datagram is
// parsed as a SOAP envelope, a Probe's types and scopes matched against the
// camera's, and a match answered with a ProbeMatches envelope that must be
// well-formed and relate to the probe's message.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "../fuzz_require.h"
#include "onvif_internal.h"

using namespace onvifkit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ConfigDefaults(&g_cfg);
    g_cfg.discoverable = 1;
    snprintf(g_cfg.uuid, sizeof g_cfg.uuid, "5f0c7a3e-1d2b-4c5d-8e9f-a0b1c2d3e4f5");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(3702);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string datagram(reinterpret_cast<const char *>(data), size);
    const std::string answer = ProbeAnswer(datagram, from);
    if (answer.empty())
        return 0;
    SoapRequest probe;
    Fault fault;
    require(ParseSoap(datagram, &probe, &fault) && probe.name == "Probe");
    pugi::xml_document doc;
    require(doc.load_buffer(answer.data(), answer.size()));
    const pugi::xml_node envelope = doc.document_element();
    require(ChildText(envelope, "Header/RelatesTo") == ChildText(probe.header, "MessageID"));
    require(HasChild(envelope, "Body/ProbeMatches/ProbeMatch/XAddrs"));
    return 0;
}
