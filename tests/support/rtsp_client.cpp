/*
 * Speaks RTSP over one blocking TCP connection that carries both replies and interleaved media
 * packets. ReadMore appends what arrives to m_buf, and NextPacket and ReadReply take whole units
 * off its front, leaving the rest for the next call. A '$' at the front marks a packet; anything
 * else is taken as a reply. When the constructor fails it leaves m_fd at -1, which Send and Raw
 * check before they write.
 */
#include "rtsp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

RtspClient::RtspClient(int port, int rcvbuf, const char *from)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect(), so that the window offered in the handshake already reflects it.
    if (rcvbuf > 0)
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

RtspClient::~RtspClient()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool RtspClient::ReadMore(int timeoutMs)
{
    pollfd p{m_fd, POLLIN, 0};
    // poll() ignores a negative descriptor, so without a connection this waits out the timeout and
    // returns false.
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    char buf[8192];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    m_buf.append(buf, static_cast<size_t>(n));
    return true;
}

bool RtspClient::NextPacket(int timeoutMs, int *channel, std::string *packet)
{
    for (int waited = 0;; waited += 100) {
        if (m_buf.size() >= 4 && m_buf[0] == '$') {
            // Four header bytes, then a big-endian length: 0x05 0x78 is 1400, so the unit takes
            // 1404 bytes. The casts keep bytes from 0x80 up from turning negative where char is
            // signed.
            size_t len = 4 + ((static_cast<uint8_t>(m_buf[2]) << 8) | static_cast<uint8_t>(m_buf[3]));
            if (m_buf.size() >= len) {
                *channel = static_cast<uint8_t>(m_buf[1]);
                *packet = m_buf.substr(4, len - 4);
                m_buf.erase(0, len);
                return true;
            }
        }
        // Checked after the buffer, so a timeout of 0 still delivers a packet that has already
        // arrived.
        if (waited >= timeoutMs)
            return false;
        ReadMore(100);
    }
}

bool RtspClient::ClosedWithin(int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[8192];
            // Data read here is thrown away and never reaches m_buf, so replies and packets that
            // arrive during this call are lost to the other methods.
            if (recv(m_fd, buf, sizeof buf, 0) <= 0)
                return true;
        }
    }
    return false;
}

RtspReply RtspClient::Request(const std::string &method, const std::string &url, const std::string &headers)
{
    return Send(method, url, headers) ? ReadReply() : RtspReply();
}

bool RtspClient::Send(const std::string &method, const std::string &url, const std::string &headers)
{
    // The blank line is added here, so each line in headers must bring its own CRLF. The CSeq
    // number is used up even if the send fails.
    std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(m_cseq++) + "\r\n" + headers + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A partial send counts as failure.
    return m_fd >= 0 && send(m_fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
}

RtspReply RtspClient::Raw(const std::string &bytes)
{
    if (m_fd < 0 || send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return RtspReply();
    return ReadReply();
}

RtspReply RtspClient::ReadReply()
{
    RtspReply r;
    for (;;) {
        // Drops whole packets ahead of the reply; an incomplete one stays until ReadMore brings
        // its remainder.
        while (!m_buf.empty() && m_buf[0] == '$') {
            if (m_buf.size() < 4)
                break;
            size_t len = 4 + ((static_cast<uint8_t>(m_buf[2]) << 8) | static_cast<uint8_t>(m_buf[3]));
            if (m_buf.size() < len)
                break;
            m_buf.erase(0, len);
        }
        size_t end = m_buf.find("\r\n\r\n");
        // The '$' test matters because the payload of a half-received packet may itself contain a
        // blank line.
        if (end != std::string::npos && m_buf[0] != '$') {
            r.head = m_buf.substr(0, end + 4);
            const std::string head = m_buf.substr(0, end);
            size_t pos = head.find("\r\n");
            // "RTSP/1.0 " is 9 characters, so "RTSP/1.0 200 OK" gives 200.
            r.code = atoi(head.c_str() + 9);
            // pos stands on the CRLF before each header line. A repeated header keeps its last
            // value.
            while (pos != std::string::npos) {
                size_t e = head.find("\r\n", pos + 2);
                std::string line = head.substr(pos + 2, e == std::string::npos ? std::string::npos : e - pos - 2);
                size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    for (char &c : name)
                        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                    size_t v = line.find_first_not_of(' ', colon + 1);
                    r.headers[name] = v == std::string::npos ? "" : line.substr(v);
                }
                pos = e;
            }
            // Without the header the text is empty and converts to 0, so no body is awaited.
            size_t length = strtoul(r.Header("content-length").c_str(), nullptr, 10);
            while (m_buf.size() < end + 4 + length) {
                if (!ReadMore(5000)) {
                    // A body cut short clears the code, though the head and headers stay filled
                    // in.
                    r.code = 0;
                    return r;
                }
            }
            r.body = m_buf.substr(end + 4, length);
            m_buf.erase(0, end + 4 + length);
            std::string s = r.Header("session");
            // "1234;timeout=60" is stored as "1234"; without a semicolon the whole value is kept.
            if (!s.empty())
                m_session = s.substr(0, s.find(';'));
            return r;
        }
        // The 10 s apply to each silence, not to the whole reply, since every arrival starts a new
        // wait.
        if (!ReadMore(10000)) {
            r.code = 0;
            return r;
        }
    }
}
