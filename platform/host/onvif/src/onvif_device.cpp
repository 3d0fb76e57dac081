// Device service: identity, clock, scopes, capabilities, services and the
// network settings a client reads.
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "onvif_internal.h"

namespace onvifkit {

namespace {

// Breaks t down with gmtime_r, so the process's own time zone has no part in it. For a local time
// the caller adds the zone's offset to t beforehand. The name goes in as it stands, without
// escaping, so it must be a plain element name.
std::string DateTimeXml(const char *name, time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[400];
    snprintf(buf, sizeof buf,
             "<tt:%s><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time>"
             "<tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tt:%s>",
             name, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, name);
    return buf;
}

// Works on a copy, because a handler may have written part of the record before it failed; copying
// g_cfg.information again removes such leftovers. The same pattern returns in the other Get
// operations here.
bool GetDeviceInformation(OpContext &c)
{
    OnvifDeviceInfo info = g_cfg.information;
    // The handler may add to the reply; its failure leaves the loaded values.
    if (CallHandler(&OnvifHandlers::GetDeviceInformation, &info) != 0)
        info = g_cfg.information;
    c.out = "<tds:GetDeviceInformationResponse>" + Tag("tds:Manufacturer", info.Manufacturer) +
            Tag("tds:Model", info.Model) + Tag("tds:FirmwareVersion", info.FirmwareVersion) +
            Tag("tds:SerialNumber", info.SerialNumber) + Tag("tds:HardwareId", info.HardwareId) +
            "</tds:GetDeviceInformationResponse>";
    return true;
}

bool GetSystemDateAndTime(OpContext &c)
{
    int offset = 0;
    const char *tz = nullptr;
    time_t utc = UtcNow(&offset, &tz);
    // The program's zone text wins, and the configured one is used only when UtcNow reports none.
    // If both are empty the TimeZone element is left out altogether.
    std::string zone = tz ? tz : g_cfg.tz;
    c.out = "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>";
    c.out += Tag("tt:DateTimeType", g_cfg.datetime_ntp ? "NTP" : "Manual");
    c.out += Tag("tt:DaylightSavings", Bool(g_cfg.daylight_savings));
    if (!zone.empty())
        c.out += "<tt:TimeZone>" + Tag("tt:TZ", zone) + "</tt:TimeZone>";
    // Shifting the seconds before the breakdown lets the date roll over by itself: with an offset
    // of 3600, 23:30 UTC becomes 00:30 on the next day.
    c.out += DateTimeXml("UTCDateTime", utc) + DateTimeXml("LocalDateTime", utc + offset);
    c.out += "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>";
    return true;
}

// Accepts only plain digits, so signs, spaces and decimals fail. The limit of six digits keeps
// atoi far from overflow. *ok is only ever lowered, which lets the caller read several fields in a
// row and test the flag once at the end.
int Num(const pugi::xml_node &n, const char *path, bool *ok)
{
    std::string t = ChildText(n, path);
    if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos) {
        *ok = false;
        return 0;
    }
    return atoi(t.c_str());
}

// Checks only the form of the request here: the type, the presence of a time and that its fields
// are numbers. Whether a month 13 or a zone is acceptable is decided by the set_date_time step,
// whose codes are turned into faults below. This method itself writes nothing to g_cfg.
bool SetSystemDateAndTime(OpContext &c)
{
    const pugi::xml_node &op = c.req->op;
    OnvifDateTimeRequest r{};
    std::string type = ChildText(op, "DateTimeType");
    if (type != "Manual" && type != "NTP")
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", nullptr, "DateTimeType must be Manual or NTP");
    r.ntp = type == "NTP";
    r.daylight_savings = ChildText(op, "DaylightSavings") == "true";
    snprintf(r.tz, sizeof r.tz, "%s", ChildText(op, "TimeZone/TZ").c_str());
    // The time is parsed whenever it is present, with NTP as well, so a malformed one is refused
    // in both modes. Only the manual mode insists on having it; has_utc tells the step which case
    // it has.
    if (pugi::xml_node utc = Child(op, "UTCDateTime")) {
        bool ok = true;
        r.has_utc = 1;
        r.year = Num(utc, "Date/Year", &ok);
        r.month = Num(utc, "Date/Month", &ok);
        r.day = Num(utc, "Date/Day", &ok);
        r.hour = Num(utc, "Time/Hour", &ok);
        r.minute = Num(utc, "Time/Minute", &ok);
        r.second = Num(utc, "Time/Second", &ok);
        if (!ok)
            return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:InvalidDateTime", "date or time is not a number");
    } else if (!r.ntp) {
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:InvalidDateTime", "a manual time needs UTCDateTime");
    }
    // Without registered steps nothing can set the clock, so -1 leads to the general Receiver
    // fault at the end. -9 and -10 are the client's mistakes and become Sender faults with their
    // own subcodes.
    int ret = g_haveSteps ? g_steps.set_date_time(&r) : -1;
    if (ret == -9)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:InvalidDateTime", "invalid date or time");
    if (ret == -10)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:InvalidTimeZone", "time zone not supported");
    if (ret != 0)
        return OpFail(c, "env:Receiver", "ter:Action", nullptr, "the clock could not be set");
    c.out = "<tds:SetSystemDateAndTimeResponse/>";
    return true;
}

// Reports each scope as "Fixed", which tells a client that it can't remove or change it.
bool GetScopes(OpContext &c)
{
    OnvifScopes scopes = g_cfg.scopes;
    if (CallHandler(&OnvifHandlers::GetScopes, &scopes) != 0)
        scopes = g_cfg.scopes;
    c.out = "<tds:GetScopesResponse>";
    // The handler may have filled in num, so the loop is held to the size of the array as well.
    for (int i = 0; i < scopes.num && i < ONVIF_MAX_SCOPES; i++)
        c.out +=
            "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef>" + Tag("tt:ScopeItem", scopes.items[i]) + "</tds:Scopes>";
    c.out += "</tds:GetScopesResponse>";
    return true;
}

// Fills in the kit's own service addresses first and then offers them to the handler, which can
// replace some and leave the others. The flags in the reply are fixed text and do not follow the
// configuration, so they have to be edited here when a feature is added.
bool GetCapabilities(OpContext &c)
{
    OnvifCapabilities caps{};
    snprintf(caps.device, sizeof caps.device, "%s", ServiceUrl(c, kDevicePath).c_str());
    snprintf(caps.media, sizeof caps.media, "%s", ServiceUrl(c, kMediaPath).c_str());
    snprintf(caps.imaging, sizeof caps.imaging, "%s", ServiceUrl(c, kImagingPath).c_str());
    snprintf(caps.events, sizeof caps.events, "%s", ServiceUrl(c, kEventsPath).c_str());
    // Kept because the addresses are built for this request and are not held in g_cfg, so a failed
    // handler's changes could not be undone from there.
    OnvifCapabilities mine = caps;
    if (CallHandler(&OnvifHandlers::GetCapabilities, &caps) != 0)
        caps = mine;
    c.out = "<tds:GetCapabilitiesResponse><tds:Capabilities>";
    c.out += "<tt:Device>" + Tag("tt:XAddr", caps.device) +
             "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration>"
             "<tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS></tt:Network>"
             "<tt:System><tt:DiscoveryResolve>true</tt:DiscoveryResolve><tt:DiscoveryBye>true</tt:DiscoveryBye>"
             "<tt:RemoteDiscovery>false</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
             "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
             "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tt:SupportedVersions></tt:System>"
             "<tt:Security><tt:TLS1.1>false</tt:TLS1.1><tt:TLS1.2>false</tt:TLS1.2>"
             "<tt:OnboardKeyGeneration>false</tt:OnboardKeyGeneration><tt:AccessPolicyConfig>false"
             "</tt:AccessPolicyConfig><tt:X.509Token>false</tt:X.509Token><tt:SAMLToken>false</tt:SAMLToken>"
             "<tt:KerberosToken>false</tt:KerberosToken><tt:RELToken>false</tt:RELToken></tt:Security></tt:Device>";
    c.out += "<tt:Events>" + Tag("tt:XAddr", caps.events) +
             "<tt:WSSubscriptionPolicySupport>false</tt:WSSubscriptionPolicySupport>"
             "<tt:WSPullPointSupport>true</tt:WSPullPointSupport>"
             "<tt:WSPausableSubscriptionManagerInterfaceSupport>false"
             "</tt:WSPausableSubscriptionManagerInterfaceSupport></tt:Events>";
    c.out += "<tt:Imaging>" + Tag("tt:XAddr", caps.imaging) + "</tt:Imaging>";
    c.out += "<tt:Media>" + Tag("tt:XAddr", caps.media) +
             "<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>"
             "<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>";
    c.out += "</tds:Capabilities></tds:GetCapabilitiesResponse>";
    return true;
}

// The table gives each service its namespace, path and version 2.60. GetCapabilities names the
// same four paths, and its device part states the same version, so a change to one belongs in the
// other too.
bool GetServices(OpContext &c)
{
    struct {
        const char *ns, *path;
        int major, minor;
    } services[] = {{kNsDevice, kDevicePath, 2, 60},
                    {kNsMedia, kMediaPath, 2, 60},
                    {kNsImaging, kImagingPath, 2, 60},
                    {kNsEvents, kEventsPath, 2, 60}};
    c.out = "<tds:GetServicesResponse>";
    for (const auto &s : services) {
        char version[120];
        snprintf(version, sizeof version, "<tds:Version><tt:Major>%d</tt:Major><tt:Minor>%d</tt:Minor></tds:Version>",
                 s.major, s.minor);
        c.out += "<tds:Service>" + Tag("tds:Namespace", s.ns) + Tag("tds:XAddr", ServiceUrl(c, s.path)) + version +
                 "</tds:Service>";
    }
    c.out += "</tds:GetServicesResponse>";
    return true;
}

// A constant reply. UsernameToken is the one authentication method announced, with HTTP digest
// marked as absent.
bool GetServiceCapabilities(OpContext &c)
{
    c.out = "<tds:GetServiceCapabilitiesResponse><tds:Capabilities>"
            "<tds:Network IPFilter=\"false\" ZeroConfiguration=\"false\" IPVersion6=\"false\" DynDNS=\"false\"/>"
            "<tds:Security UsernameToken=\"true\" HttpDigest=\"false\"/>"
            "<tds:System DiscoveryResolve=\"true\" DiscoveryBye=\"true\" RemoteDiscovery=\"false\"/>"
            "</tds:Capabilities></tds:GetServiceCapabilitiesResponse>";
    return true;
}

// Unlike most of the reads here, a failing handler ends in a fault and not in the kit's own value,
// although the record starts out as a copy of g_cfg.hostname.
bool GetHostname(OpContext &c)
{
    OnvifHostname h = g_cfg.hostname;
    if (CallHandler(&OnvifHandlers::GetHostname, &h) != 0)
        return OpFail(c, "env:Receiver", "ter:Action", nullptr, "the host name is not available");
    c.out = "<tds:GetHostnameResponse><tds:HostnameInformation>" + Tag("tt:FromDHCP", Bool(h.from_dhcp)) +
            Tag("tt:Name", h.name) + "</tds:HostnameInformation></tds:GetHostnameResponse>";
    return true;
}

bool SetHostname(OpContext &c)
{
    // The test for an empty name has to stand first, since front() and back() need at least one
    // character. The length must be below the size of the field, so the copy further down can't
    // cut the name. Dots are accepted too: "cam-1.local" passes, "-cam" and "cam_1" do not.
    std::string name = ChildText(c.req->op, "Name");
    // A host name is letters, digits and inner hyphens (RFC 1123).
    bool ok =
        !name.empty() && name.size() < sizeof g_cfg.hostname.name && name.front() != '-' && name.back() != '-' &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") == std::string::npos;
    if (!ok)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:InvalidHostname", "invalid host name");
    OnvifHostname h{};
    snprintf(h.name, sizeof h.name, "%s", name.c_str());
    CallHandler(&OnvifHandlers::SetHostname, &h);
    // Stored after the handler ran, so whatever it changed in the record is what GetHostname
    // starts from next time. from_dhcp is 0 from the initialiser: a name set by a client is a
    // fixed one.
    g_cfg.hostname = h;
    c.out = "<tds:SetHostnameResponse/>";
    return true;
}

// The kit's own view of the network, for the slots the program leaves empty.
void OwnInterfaces(OnvifNetworkInterfaces *out)
{
    // Leaves a valid, empty list when getifaddrs fails. It also sets from_dhcp to 0, so these
    // entries are reported as manual addresses.
    memset(out, 0, sizeof *out);
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (ifaddrs *a = list; a && out->num < 4; a = a->ifa_next) {
        // getifaddrs returns one entry for each address and family, some of them without an
        // address. Only IPv4 entries become items, and loopback is left out because a client can't
        // reach the device by it.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        OnvifNetworkInterface &i = out->items[out->num++];
        snprintf(i.token, sizeof i.token, "%s", a->ifa_name);
        snprintf(i.name, sizeof i.name, "%s", a->ifa_name);
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, i.ipv4, sizeof i.ipv4);
        uint32_t mask = a->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr) : 0;
        i.prefix_length = __builtin_popcount(mask);
        i.mtu = 1500;
        // The hardware address is in a separate AF_PACKET entry of the same list, matched by
        // interface name. If there is none, mac stays an empty string.
        for (ifaddrs *l = list; l; l = l->ifa_next) {
            if (l->ifa_addr && l->ifa_addr->sa_family == AF_PACKET && strcmp(l->ifa_name, a->ifa_name) == 0) {
                const unsigned char *m = reinterpret_cast<sockaddr_ll *>(l->ifa_addr)->sll_addr;
                snprintf(i.mac, sizeof i.mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
            }
        }
    }
    // Names and addresses were copied as text into the items, so nothing in out points into the
    // freed list.
    freeifaddrs(list);
}

// The handler gets the kit's own list as its starting point, and that list is kept aside in case
// it fails. An item appears under FromDHCP or Manual according to from_dhcp, never under both.
bool GetNetworkInterfaces(OpContext &c)
{
    OnvifNetworkInterfaces list;
    OwnInterfaces(&list);
    OnvifNetworkInterfaces mine = list;
    if (CallHandler(&OnvifHandlers::GetNetworkInterfaces, &list) != 0)
        list = mine;
    c.out = "<tds:GetNetworkInterfacesResponse>";
    for (int k = 0; k < list.num && k < 4; k++) {
        const OnvifNetworkInterface &i = list.items[k];
        c.out += "<tds:NetworkInterfaces token=\"" + Xml(i.token) + "\"><tt:Enabled>true</tt:Enabled><tt:Info>" +
                 Tag("tt:Name", i.name) + Tag("tt:HwAddress", i.mac) + Tag("tt:MTU", std::to_string(i.mtu)) +
                 "</tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config>";
        std::string addr = "<tt:Address>" + Xml(i.ipv4) + "</tt:Address><tt:PrefixLength>" +
                           std::to_string(i.prefix_length) + "</tt:PrefixLength>";
        c.out += i.from_dhcp ? "<tt:FromDHCP>" + addr + "</tt:FromDHCP>" : "<tt:Manual>" + addr + "</tt:Manual>";
        c.out += Tag("tt:DHCP", Bool(i.from_dhcp)) + "</tt:Config></tt:IPv4></tds:NetworkInterfaces>";
    }
    c.out += "</tds:GetNetworkInterfacesResponse>";
    return true;
}

bool GetDNS(OpContext &c)
{
    // Starts empty, not from the kit's values: a handler that succeeds must fill in everything the
    // client is to see.
    OnvifDns d{};
    if (CallHandler(&OnvifHandlers::GetDNS, &d) != 0) {
        // The kit's own data: the resolver configuration it runs with.
        memset(&d, 0, sizeof d);
        if (FILE *f = fopen("/etc/resolv.conf", "r")) {
            char line[256], addr[64];
            // Stops at two servers, the size of the array. The width 63 in the pattern leaves room
            // for the NUL in addr, and comment lines or other keywords fail to match and are
            // passed over.
            while (fgets(line, sizeof line, f) && d.server_num < 2)
                if (sscanf(line, "nameserver %63s", addr) == 1)
                    snprintf(d.servers[d.server_num++], sizeof d.servers[0], "%s", addr);
            fclose(f);
        }
    }
    c.out = "<tds:GetDNSResponse><tds:DNSInformation>" + Tag("tt:FromDHCP", Bool(d.from_dhcp));
    if (d.search_domain[0])
        c.out += Tag("tt:SearchDomain", d.search_domain);
    for (int i = 0; i < d.server_num && i < 2; i++)
        c.out += std::string(d.from_dhcp ? "<tt:DNSFromDHCP>" : "<tt:DNSManual>") + "<tt:Type>IPv4</tt:Type>" +
                 Tag("tt:IPv4Address", d.servers[i]) + (d.from_dhcp ? "</tt:DNSFromDHCP>" : "</tt:DNSManual>");
    c.out += "</tds:DNSInformation></tds:GetDNSResponse>";
    return true;
}

// When the handler fails the reply is still a success, with FromDHCP false and no servers, as
// there is no source of the kit's own to fall back on.
bool GetNTP(OpContext &c)
{
    OnvifNtp n{};
    if (CallHandler(&OnvifHandlers::GetNTP, &n) != 0)
        memset(&n, 0, sizeof n);
    c.out = "<tds:GetNTPResponse><tds:NTPInformation>" + Tag("tt:FromDHCP", Bool(n.from_dhcp));
    for (int i = 0; i < n.server_num && i < 4; i++) {
        bool ip = strspn(n.servers[i], "0123456789.") == strlen(n.servers[i]);
        c.out += std::string("<tt:NTPManual><tt:Type>") + (ip ? "IPv4</tt:Type>" : "DNS</tt:Type>") +
                 Tag(ip ? "tt:IPv4Address" : "tt:DNSname", n.servers[i]) + "</tt:NTPManual>";
    }
    c.out += "</tds:NTPInformation></tds:GetNTPResponse>";
    return true;
}

bool GetNetworkDefaultGateway(OpContext &c)
{
    OnvifGateway g{};
    if (CallHandler(&OnvifHandlers::GetNetworkDefaultGateway, &g) != 0) {
        // The kit's own data: the default route of the routing table.
        memset(&g, 0, sizeof g);
        if (FILE *f = fopen("/proc/net/route", "r")) {
            char line[256], ifn[32];
            unsigned dest, gw;
            // Reads at most two gateways, the size of the array.
            while (fgets(line, sizeof line, f) && g.ipv4_num < 2) {
                // Destination 0 is the default route, and a gateway of 0 means a route without a
                // next hop, so such lines are skipped. The table's heading drops out by itself:
                // "Destination" yields the hex digits "De" and the next field then fails, leaving
                // a count of 2 instead of 3.
                if (sscanf(line, "%31s %x %x", ifn, &dest, &gw) == 3 && dest == 0 && gw != 0) {
                    // The kernel prints the address as the raw 32-bit value in network order, so
                    // it goes into in_addr without htonl. On a little-endian machine 0101A8C0 is
                    // 192.168.1.1.
                    in_addr a{gw};
                    inet_ntop(AF_INET, &a, g.ipv4[g.ipv4_num++], sizeof g.ipv4[0]);
                }
            }
            fclose(f);
        }
    }
    c.out = "<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway>";
    for (int i = 0; i < g.ipv4_num && i < 2; i++)
        c.out += Tag("tt:IPv4Address", g.ipv4[i]);
    c.out += "</tds:NetworkGateway></tds:GetNetworkDefaultGatewayResponse>";
    return true;
}

// If the handler fails, both protocols are reported as enabled, with c.port for HTTP and the
// configured RTSP port.
bool GetNetworkProtocols(OpContext &c)
{
    OnvifNetworkProtocols p{};
    if (CallHandler(&OnvifHandlers::GetNetworkProtocols, &p) != 0)
        p = {1, c.port, 1, g_cfg.rtsp_port};
    c.out = "<tds:GetNetworkProtocolsResponse><tds:NetworkProtocols><tt:Name>HTTP</tt:Name>" +
            Tag("tt:Enabled", Bool(p.http_enabled)) + Tag("tt:Port", std::to_string(p.http_port)) +
            "</tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name>" +
            Tag("tt:Enabled", Bool(p.rtsp_enabled)) + Tag("tt:Port", std::to_string(p.rtsp_port)) +
            "</tds:NetworkProtocols></tds:GetNetworkProtocolsResponse>";
    return true;
}

bool GetDiscoveryMode(OpContext &c)
{
    OnvifDiscoveryMode m{g_cfg.discoverable};
    // Set again because the handler may have changed the record before failing.
    if (CallHandler(&OnvifHandlers::GetDiscoveryMode, &m) != 0)
        m.discoverable = g_cfg.discoverable;
    c.out = "<tds:GetDiscoveryModeResponse>" +
            Tag("tds:DiscoveryMode", m.discoverable ? "Discoverable" : "NonDiscoverable") +
            "</tds:GetDiscoveryModeResponse>";
    return true;
}

// The mode is compared exactly, including case, and any other text is refused before the handler
// runs.
bool SetDiscoveryMode(OpContext &c)
{
    std::string mode = ChildText(c.req->op, "DiscoveryMode");
    if (mode != "Discoverable" && mode != "NonDiscoverable")
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", nullptr,
                      "DiscoveryMode must be Discoverable or NonDiscoverable");
    OnvifDiscoveryMode m{mode == "Discoverable"};
    CallHandler(&OnvifHandlers::SetDiscoveryMode, &m);
    // Takes the value back from the record, so a handler that alters m decides what is kept and
    // what GetDiscoveryMode starts from.
    g_cfg.discoverable = m.discoverable;
    c.out = "<tds:SetDiscoveryModeResponse/>";
    return true;
}

} // namespace

// Binds each operation's namespace and name to its method and to a user level, where a lower
// number means more rights. Calls that change settings stand at the administrator level. Clock,
// capabilities and services are open to anonymous callers, because a client needs the device's
// time to build a valid UsernameToken before it can log in. The null row closes the table, so new
// operations go above it.
const Operation kDeviceOps[] = {
    {kNsDevice, "GetDeviceInformation", GetDeviceInformation, ONVIF_USER_USER},
    {kNsDevice, "GetSystemDateAndTime", GetSystemDateAndTime, ONVIF_USER_ANONYMOUS},
    {kNsDevice, "SetSystemDateAndTime", SetSystemDateAndTime, ONVIF_USER_ADMIN},
    {kNsDevice, "GetScopes", GetScopes, ONVIF_USER_USER},
    {kNsDevice, "GetCapabilities", GetCapabilities, ONVIF_USER_ANONYMOUS},
    {kNsDevice, "GetServices", GetServices, ONVIF_USER_ANONYMOUS},
    {kNsDevice, "GetServiceCapabilities", GetServiceCapabilities, ONVIF_USER_ANONYMOUS},
    {kNsDevice, "GetHostname", GetHostname, ONVIF_USER_ANONYMOUS},
    {kNsDevice, "SetHostname", SetHostname, ONVIF_USER_ADMIN},
    {kNsDevice, "GetDNS", GetDNS, ONVIF_USER_USER},
    {kNsDevice, "GetNTP", GetNTP, ONVIF_USER_USER},
    {kNsDevice, "GetNetworkDefaultGateway", GetNetworkDefaultGateway, ONVIF_USER_USER},
    {kNsDevice, "GetNetworkProtocols", GetNetworkProtocols, ONVIF_USER_USER},
    {kNsDevice, "GetDiscoveryMode", GetDiscoveryMode, ONVIF_USER_USER},
    {kNsDevice, "SetDiscoveryMode", SetDiscoveryMode, ONVIF_USER_ADMIN},
    {kNsDevice, "GetNetworkInterfaces", GetNetworkInterfaces, ONVIF_USER_USER},
    {nullptr, nullptr, nullptr, 0},
};

} // namespace onvifkit
