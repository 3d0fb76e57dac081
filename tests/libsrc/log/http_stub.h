// A small HTTP/1.1 server on loopback for the upload tests: records every
// request and answers with what the test's handler returns.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HttpRequest {
    std::string method, target, body;
};

struct HttpReply {
    int status = 200;
    std::string body;
};

class HttpStub {
public:
    using Handler = std::function<HttpReply(const HttpRequest &)>;
    explicit HttpStub(Handler handler);
    ~HttpStub();
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<HttpRequest> requests();

private:
    void Serve();
    void Answer(int fd);
    Handler handler_;
    int listen_ = -1, port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<HttpRequest> requests_;
};
