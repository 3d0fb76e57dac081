// The request road: HTTP framing, SOAP envelope checks, WS-UsernameToken
// authentication (before the operation element is read) and dispatch.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "onvif_internal.h"

namespace onvifkit {

const char kNsEnv12[] = "http://www.w3.org/2003/05/soap-envelope";
const char kNsEnv11[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char kNsDevice[] = "http://www.onvif.org/ver10/device/wsdl";
const char kNsMedia[] = "http://www.onvif.org/ver10/media/wsdl";
const char kNsImaging[] = "http://www.onvif.org/ver20/imaging/wsdl";
const char kNsEvents[] = "http://www.onvif.org/ver10/events/wsdl";
const char kNsWsnt[] = "http://docs.oasis-open.org/wsn/b-2";

namespace {

const char kNsWsse[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";

std::string Lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, so bytes above 127 must go in as
    // unsigned char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(tolower(ch)); });
    return s;
}

// Strips spaces and tabs only; a line break at either end stays in the result.
std::string Trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t");
    // For "  a b " a is 2 and b is 4, so three characters are kept and the inner space survives.
    return s.substr(a, b - a + 1);
}

const char *StatusText(int code)
{
    switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Internal Server Error";
    }
}

// Deepest element nesting of the document, walked without recursion.
int Depth(const pugi::xml_node &root)
{
    // depth counts the levels between root and n, so an element n sits at depth + 1: <a><b/></a>
    // gives 2. Text nodes are walked but not counted.
    int deepest = 0, depth = 0;
    pugi::xml_node n = root.first_child();
    while (n) {
        if (n.type() == pugi::node_element)
            deepest = std::max(deepest, depth + 1);
        if (n.first_child()) {
            n = n.first_child();
            depth++;
            continue;
        }
        // Climbs to the nearest ancestor that has a next sibling. Getting back to root means the
        // whole tree has been walked.
        while (n && !n.next_sibling()) {
            n = n.parent();
            depth--;
            if (n == root)
                return deepest;
        }
        if (n)
            n = n.next_sibling();
    }
    return deepest;
}

// Passes over nodes that are not elements, such as text. With no element the result is the null
// node, which tests false.
pugi::xml_node FirstElement(const pugi::xml_node &n)
{
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element)
            return c;
    return {};
}

// Returns false so that ParseSoap can fill the fault and fail in a single return statement.
bool Refuse(Fault *f, const char *code, const char *sub, const std::string &reason, int http = 400)
{
    f->http = http;
    f->code = code;
    f->subcode = sub;
    f->reason = reason;
    return false;
}

} // namespace

// Returns 1 when buf starts with a whole request, 0 when more bytes are needed, otherwise the HTTP
// status to refuse with. Nothing is remembered between calls: each parses from the start of buf.
// *consumed is set only with 1, and req may be partly filled on any other result.
int ParseHttp(const std::string &buf, HttpRequest *req, size_t *consumed)
{
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos)
        return buf.size() > kMaxHeaderBytes ? 413 : 0;
    // The limit is tested again here because an oversized head may arrive complete, blank line
    // included.
    if (end > kMaxHeaderBytes)
        return 413;
    size_t lineEnd = buf.find("\r\n");
    std::string line = buf.substr(0, lineEnd);
    // The path is what lies between the first and the last space: "GET /a HTTP/1.1" has s1 = 3 and
    // s2 = 6, giving "/a". A line with a single space makes both equal and is refused.
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1)
        return 400;
    req->method = line.substr(0, s1);
    req->path = line.substr(s1 + 1, s2 - s1 - 1);
    req->version = line.substr(s2 + 1);
    if (req->version != "HTTP/1.1" && req->version != "HTTP/1.0")
        return req->version.compare(0, 5, "HTTP/") == 0 ? 505 : 400;
    if (req->method.empty() || req->path.empty() || req->path[0] != '/')
        return 400;
    req->headers.clear();
    // With no header lines lineEnd equals end, so pos starts beyond end and the loop is skipped.
    // Otherwise the last header line stops at end itself, so the find below always succeeds.
    size_t pos = lineEnd + 2;
    while (pos < end) {
        size_t e = buf.find("\r\n", pos);
        std::string h = buf.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = h.find(':');
        if (colon == std::string::npos || colon == 0)
            return 400;
        // HTTP header names ignore case, so they are stored in lower case and must be looked up
        // that way. A repeated name keeps its last value.
        req->headers[Lower(h.substr(0, colon))] = Trim(h.substr(colon + 1));
    }
    auto te = req->headers.find("transfer-encoding");
    // Chunked bodies are not decoded. This test comes before the length test, or a chunked POST
    // would be answered 411 instead of 501.
    if (te != req->headers.end() && Lower(te->second) != "identity")
        return 501;
    size_t length = 0;
    auto cl = req->headers.find("content-length");
    if (cl != req->headers.end()) {
        const std::string &v = cl->second;
        // At most nine digits, so the largest value is 999999999 and stoul cannot overflow or
        // throw. Signs, spaces and lists are refused.
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
            return 400;
        length = std::stoul(v);
    } else if (req->method == "POST") {
        return 411;
    }
    // Tested before waiting for the body, so an oversized request is refused on its declared
    // length without being collected.
    if (length > kMaxBodyBytes)
        return 413;
    // The 4 is the blank line's "\r\n\r\n": with end = 100 and length = 20 the request is complete
    // at 124 bytes.
    if (buf.size() < end + 4 + length)
        return 0;
    req->body = buf.substr(end + 4, length);
    *consumed = end + 4 + length;
    return 1;
}

// r.headers is pasted in as it is, so it must be empty or whole lines each ending in "\r\n", as
// the challenge from ServeSnapshot is. Content-Length counts the body's bytes.
std::string SerializeHttp(const HttpReply &r)
{
    std::string out = "HTTP/1.1 " + std::to_string(r.code) + " " + StatusText(r.code) + "\r\n";
    out += "Server: camapp-onvif\r\nContent-Type: " + r.type + "\r\n" + r.headers;
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + r.body;
}

// Escapes for both element text and quoted attribute values. One pass over the input means the &
// of an entity just written is not escaped again.
std::string Xml(const std::string &s)
{
    std::string o;
    o.reserve(s.size());
    for (char ch : s) {
        switch (ch) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&apos;"; break;
        default: o += ch;
        }
    }
    return o;
}

namespace {

// SOAP-ENV and env are bound to the same namespace: elements are written with the first, while
// fault codes are text such as env:Sender, whose prefix must be declared as well. The same holds
// for ter in subcodes.
const char kEnvelopeOpen[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
                             " xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
                             " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\""
                             " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
                             " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
                             " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
                             " xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\""
                             " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
                             " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
                             " xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\""
                             " xmlns:tns1=\"http://www.onvif.org/ver10/topics\""
                             " xmlns:ter=\"http://www.onvif.org/ver10/error\">";

} // namespace

// body is inserted unescaped, so its builder must have escaped any text, for example through Tag.
// An empty action leaves out the Header.
std::string Envelope(const std::string &body, const std::string &action)
{
    std::string out = kEnvelopeOpen;
    if (!action.empty())
        out += "<SOAP-ENV:Header><wsa:Action>" + Xml(action) + "</wsa:Action></SOAP-ENV:Header>";
    return out + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// detail is nested inside the subcode, so it is dropped when there is no subcode. Only reason is
// escaped, since it can carry text from the request such as an operation name; the codes must
// already be valid XML text.
std::string FaultEnvelope(const Fault &f)
{
    std::string sub;
    if (f.subcode) {
        sub = std::string("<SOAP-ENV:Subcode><SOAP-ENV:Value>") + f.subcode + "</SOAP-ENV:Value>";
        if (f.detail)
            sub +=
                std::string("<SOAP-ENV:Subcode><SOAP-ENV:Value>") + f.detail + "</SOAP-ENV:Value></SOAP-ENV:Subcode>";
        sub += "</SOAP-ENV:Subcode>";
    }
    return Envelope(std::string("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>") + f.code + "</SOAP-ENV:Value>" +
                    sub + "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">" + Xml(f.reason) +
                    "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>");
}

// Lets an operation fail with one return statement. sub and detail are kept as pointers, so they
// must outlive the reply's building; string literals do.
bool OpFail(OpContext &c, const char *code, const char *sub, const char *detail, const std::string &reason)
{
    c.fault.http = strcmp(code, "env:Receiver") == 0 ? 500 : 400;
    c.fault.code = code;
    c.fault.subcode = sub;
    c.fault.detail = detail;
    c.fault.reason = reason;
    return false;
}

// Only text is escaped. name is used for both the opening and the closing tag, so it cannot carry
// attributes.
std::string Tag(const char *name, const std::string &text)
{
    return std::string("<") + name + ">" + Xml(text) + "</" + name + ">";
}

// The result points into the node's own name and is valid only as long as the document:
// "tds:GetUsers" gives a pointer to "GetUsers".
const char *LocalName(const pugi::xml_node &n)
{
    const char *name = n.name();
    const char *colon = strchr(name, ':');
    return colon ? colon + 1 : name;
}

// Resolves the node's prefix by walking up to the nearest declaration: for "s:Body" it looks for
// xmlns:s on the node, then on each ancestor. An undeclared prefix or a null node gives an empty
// string.
std::string NamespaceOf(const pugi::xml_node &n)
{
    const char *name = n.name();
    const char *colon = strchr(name, ':');
    std::string attr = colon ? "xmlns:" + std::string(name, colon) : "xmlns";
    for (pugi::xml_node p = n; p && p.type() == pugi::node_element; p = p.parent()) {
        if (pugi::xml_attribute a = p.attribute(attr.c_str()))
            return a.value();
    }
    return "";
}

// Matches on the local name alone, whatever the prefix, so callers that care about the namespace
// check it themselves. A null n gives a null result, which lets lookups be chained without tests
// between them.
pugi::xml_node Child(const pugi::xml_node &n, const char *local)
{
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && strcmp(LocalName(c), local) == 0)
            return c;
    return {};
}

namespace {

// Takes the first match at each step and does not back up: for "a/b", if the first a has no b, a
// second a is not tried.
pugi::xml_node Path(const pugi::xml_node &n, const char *path)
{
    pugi::xml_node cur = n;
    std::string p = path;
    size_t start = 0;
    while (cur && start <= p.size()) {
        size_t slash = p.find('/', start);
        std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        cur = Child(cur, part.c_str());
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return cur;
}

} // namespace

// A missing element and an empty one both give an empty string; HasChild tells them apart.
std::string ChildText(const pugi::xml_node &n, const char *path) { return Trim(Path(n, path).child_value()); }

bool HasChild(const pugi::xml_node &n, const char *path) { return static_cast<bool>(Path(n, path)); }

bool Unbase64(const std::string &in, std::vector<unsigned char> *out)
{
    // The 256 characters allowed decode to at most 192 bytes. Refusing empty input also keeps the
    // look at the last two characters below within bounds.
    if (in.empty() || in.size() % 4 != 0 || in.size() > 256)
        return false;
    out->assign(in.size() / 4 * 3 + 1, 0);
    int len =
        EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
    if (len < 0)
        return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes: "YQ==" yields len 3 and pad 2, leaving
    // the one real byte.
    size_t pad = in[in.size() - 1] == '=' ? (in[in.size() - 2] == '=' ? 2 : 1) : 0;
    out->resize(static_cast<size_t>(len) - pad);
    return true;
}

// The nodes stored in req are handles into req->doc, so they are valid only while that document
// stays loaded. On false only the fault is meaningful.
bool ParseSoap(const std::string &text, SoapRequest *req, Fault *fault)
{
    // SOAP forbids a document type declaration; refusing it also keeps any
    // entity declared there from being expanded.
    if (text.find("<!DOCTYPE") != std::string::npos || text.find("<!ENTITY") != std::string::npos)
        return Refuse(fault, "env:Sender", "ter:InvalidArgs", "document type declarations are not allowed");
    pugi::xml_parse_result r =
        req->doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
    if (!r)
        return Refuse(fault, "env:Sender", "ter:WellFormed", std::string("not well-formed XML: ") + r.description());
    if (Depth(req->doc) > kMaxDepth)
        return Refuse(fault, "env:Sender", "ter:InvalidArgs", "elements nested too deeply");
    pugi::xml_node env = FirstElement(req->doc);
    std::string envNs = NamespaceOf(env);
    if (strcmp(LocalName(env), "Envelope") != 0 || (envNs != kNsEnv12 && envNs != kNsEnv11)) {
        fault->http = 400;
        fault->code = "env:VersionMismatch";
        fault->subcode = nullptr;
        fault->reason = "not a SOAP envelope";
        return false;
    }
    // A missing Header is not an error: the null node makes the later lookups of To and Security
    // come back empty.
    req->header = Child(env, "Header");
    req->body = Child(env, "Body");
    if (!req->body)
        return Refuse(fault, "env:Sender", "ter:InvalidArgs", "no Body");
    req->op = FirstElement(req->body);
    if (!req->op)
        return Refuse(fault, "env:Sender", "ter:InvalidArgs", "empty Body");
    req->ns = NamespaceOf(req->op);
    req->name = LocalName(req->op);
    req->to = ChildText(req->header, "To");
    return true;
}

// Returns 1 for a valid token, 0 when there is none in the expected namespace, and -1 when one is
// refused. Only a wrong name or digest is reported to g_login.Failed; malformed, out-of-window and
// repeated tokens are not.
int CheckUsernameToken(const SoapRequest &req, const std::string &source, const OnvifConfig &cfg)
{
    pugi::xml_node sec = Child(req.header, "Security");
    pugi::xml_node tok = Child(sec, "UsernameToken");
    if (!tok || NamespaceOf(sec) != kNsWsse)
        return 0;
    std::string user = ChildText(tok, "Username");
    pugi::xml_node pw = Child(tok, "Password");
    // Only the end of the type is compared, so the full URI form and the bare word are both taken.
    std::string type = pw.attribute("Type").value();
    std::string digest = Trim(pw.child_value());
    std::string nonceText = ChildText(tok, "Nonce");
    std::string created = ChildText(tok, "Created");
    // Only the digest form: a password in the clear is refused.
    if (type.size() < 14 || type.compare(type.size() - 14, 14, "PasswordDigest") != 0)
        return -1;
    std::vector<unsigned char> nonce, given;
    time_t when = 0;
    // The length test matters beyond form: the comparison below reads SHA_DIGEST_LENGTH (20) bytes
    // from given.
    if (!Unbase64(nonceText, &nonce) || !Unbase64(digest, &given) || given.size() != SHA_DIGEST_LENGTH ||
        !ParseDateTime(created, &when))
        return -1;
    // Nothing of a source that backs off is checked: its guesses learn nothing.
    if (g_login.BackingOff(source)) {
        ONVIF_KIT_LOG_LIMITED("login refused: backing off %s after wrong logins\n", source.c_str());
        return -1;
    }
    // A token lives a few minutes around the camera's clock (clients learn it
    // from GetSystemDateAndTime), and within them once.
    time_t now = UtcNow();
    // Both ends of the window are inside it. A client whose clock is off is turned away here
    // before its digest is checked, so it does not run into the back-off.
    if (when < now - kTokenWindowS || when > now + kTokenWindowS) {
        ONVIF_KIT_LOG_LIMITED("login refused: token created at %s, outside the window around %s\n",
                              IsoTime(when).c_str(), IsoTime(now).c_str());
        return -1;
    }
    bool passed = false;
    for (int i = 0; i < cfg.user_num && !passed; i++) {
        const OnvifUser &u = cfg.users[i];
        if (user != u.username)
            continue;
        // The digest covers the decoded nonce bytes, the created text as the client sent it, and
        // the password, in that order. Hashing a reformatted time would not match.
        std::string material(nonce.begin(), nonce.end());
        material += created;
        material += u.password;
        unsigned char want[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char *>(material.data()), material.size(), want);
        passed = CRYPTO_memcmp(want, given.data(), SHA_DIGEST_LENGTH) == 0;
    }
    if (!passed) {
        g_login.Failed(source);
        return -1;
    }
    // Asked only once the digest has matched, so nonces from wrong guesses never reach FreshNonce.
    if (!g_login.FreshNonce(source, std::string(nonce.begin(), nonce.end()))) {
        ONVIF_KIT_LOG_LIMITED("login refused: a token seen before, or too many logins of %s to remember\n",
                              source.c_str());
        return -1;
    }
    g_login.Passed(source);
    return 1;
}

// Each table ends with an entry whose name is null; without it the inner loop would run off the
// end. The namespace must match too, since services can share operation names.
const Operation *FindOperation(const std::string &ns, const std::string &name)
{
    for (const Operation *table : {kDeviceOps, kMediaOps, kImagingOps, kEventOps}) {
        for (const Operation *op = table; op->name; op++)
            if (ns == op->ns && name == op->name)
                return op;
    }
    return nullptr;
}

namespace {

HttpReply FaultReply(const Fault &f)
{
    HttpReply r;
    r.code = f.http;
    r.body = FaultEnvelope(f);
    return r;
}

} // namespace

// Runs one request to its reply. When *park comes back true the returned reply is empty and the
// caller has to answer later from *parked; otherwise *parked is untouched.
HttpReply ProcessRequest(const HttpRequest &http, const std::string &localAddr, int port, OpContext *parked, bool *park)
{
    *park = false;
    Fault fault;
    // Only the start of the path is compared, so a query such as "?profile=1" still matches.
    // ServeSnapshot does its own HTTP digest check and never reaches the token check below.
    if (http.method == "GET" && http.path.compare(0, strlen(kSnapshotPath), kSnapshotPath) == 0) {
        std::string challenge;
        HttpReply r = ServeSnapshot(http, &challenge);
        r.headers = challenge;
        return r;
    }
    if (http.method != "POST") {
        HttpReply r;
        r.code = 405;
        r.type = "text/plain";
        r.body = "ONVIF services take SOAP requests by POST\n";
        return r;
    }
    SoapRequest req;
    if (!ParseSoap(http.body, &req, &fault))
        return FaultReply(fault);
    // Looked up before the login because the operation's min_level decides whether one is needed.
    // An unknown operation is therefore reported without credentials.
    const Operation *op = FindOperation(req.ns, req.name);
    if (op == nullptr) {
        fault.code = "env:Receiver";
        fault.subcode = "ter:ActionNotSupported";
        fault.http = 400;
        fault.reason = "operation " + req.name + " is not supported";
        return FaultReply(fault);
    }
    // The caller is known before the operation reads anything of the body.
    int auth = CheckUsernameToken(req, http.source, g_cfg);
    if (auth == 1) {
        // User and level are filled only from a token that passed. An open operation also runs
        // with auth 0 or -1, and must not take req.user as given.
        req.user = ChildText(Child(Child(req.header, "Security"), "UsernameToken"), "Username");
        for (int i = 0; i < g_cfg.user_num; i++)
            if (req.user == g_cfg.users[i].username)
                req.level = g_cfg.users[i].level;
    }
    bool open = !g_cfg.need_auth || op->min_level == ONVIF_USER_ANONYMOUS;
    // A smaller level means more rights: with min_level 1, a user of level 0 or 1 passes and one
    // of level 2 is refused. That last case is also logged as bad credentials.
    if (!open && (auth != 1 || req.level > op->min_level)) {
        fault.code = "env:Sender";
        fault.subcode = "ter:NotAuthorized";
        fault.reason = "Sender not Authorized";
        ONVIF_KIT_LOG_LIMITED("%s refused: %s\n", req.name.c_str(), auth == 0 ? "no credentials" : "bad credentials");
        return FaultReply(fault);
    }
    OpContext ctx;
    ctx.req = &req;
    ctx.path = http.path;
    ctx.local_addr = &localAddr;
    ctx.port = port;
    if (!op->fn(ctx))
        return FaultReply(ctx.fault);
    if (ctx.park) {
        *park = true;
        // Only these fields are carried over: ctx.req points at the local req, which is gone once
        // this function returns.
        parked->subscription = ctx.subscription;
        parked->pull_timeout_s = ctx.pull_timeout_s;
        parked->pull_limit = ctx.pull_limit;
        return {};
    }
    HttpReply r;
    r.body = Envelope(ctx.out, ctx.action);
    return r;
}

std::string ServiceUrl(const OpContext &c, const char *path)
{
    std::string host = *c.local_addr;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(c.port) + path;
}

} // namespace onvifkit
