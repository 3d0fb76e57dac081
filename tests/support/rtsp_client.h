// A minimal RTSP client for tests: one request at a time on one connection.
#pragma once
#include <map>
#include <string>

struct RtspReply {
    int code = 0;
    // The status line and headers as they came, with the blank line.
    std::string head;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    std::string Header(const std::string &name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class RtspClient {
public:
    // Connects to the loopback server on port, from the loopback address
    // `from` when given (another client address: 127.0.0.2, ...).
    explicit RtspClient(int port, int rcvbuf = 0, const char *from = nullptr);
    ~RtspClient();
    bool Connected() const { return m_fd >= 0; }
    // Sends a request and reads its reply (skipping interleaved packets);
    // code 0 when the connection failed.
    RtspReply Request(const std::string &method, const std::string &url, const std::string &headers = "");
    // Sends a request without waiting for its reply (read it with NextPacket
    // skipping what comes before, or with a later Request).
    bool Send(const std::string &method, const std::string &url, const std::string &headers = "");
    // Sends bytes as they are and reads one reply.
    RtspReply Raw(const std::string &bytes);
    // The session id of the last reply that carried one.
    const std::string &Session() const { return m_session; }
    // Next interleaved packet within timeoutMs (false when none came).
    bool NextPacket(int timeoutMs, int *channel, std::string *packet);
    // True when the server closed the connection within timeoutMs.
    bool ClosedWithin(int timeoutMs);

private:
    bool ReadMore(int timeoutMs);
    RtspReply ReadReply();
    int m_fd = -1;
    int m_cseq = 1;
    std::string m_buf;
    std::string m_session;
};
