// The plain-HTTP download of firmware and voice files as a hostile server or
// URL drives it: the input's first line is the URL, split by OTA_ParseUrl;
// the rest is what the server sends, read by ReadHeader through a socket
// pair and searched by HeaderField for the fields the download reads.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "../fuzz_require.h"
#include "OTA_Upgrade.h"

namespace {

void CheckUrl(const std::string &url)
{
    char host[OTA_HOST_SIZE];
    memset(host, 'x', sizeof host);
    int port = -1;
    const int path = OTA_ParseUrl(url.c_str(), host, &port);
    const size_t n = strlen(url.c_str());
    require(path >= 0 && size_t(path) <= n);
    require(url[size_t(path)] == '\0' || url[size_t(path)] == '/');
    require(memchr(host, '\0', sizeof host) != nullptr);
    require(strchr(host, '/') == nullptr && strchr(host, ':') == nullptr);
    // The host is cut from the URL itself, never made up.
    require(strstr(url.c_str(), host) != nullptr);
}

// name's line of header as HeaderField promises it: "" or a whole line.
void CheckField(const std::string &header, const char *name)
{
    const std::string line = HeaderField(header, name);
    if (line.empty())
        return;
    require(strncasecmp(line.c_str(), name, strlen(name)) == 0);
    require(line.find("\r\n") == std::string::npos);
    require(header.compare(0, line.size() + 2, line + "\r\n") == 0 ||
            header.find("\r\n" + line + "\r\n") != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t eol = input.find('\n');
    CheckUrl(input.substr(0, eol));
    // More than the reader takes never reaches it: the rest stays in the
    // socket's buffer.
    const std::string reply = eol == std::string::npos ? "" : input.substr(eol + 1, 16384);
    int sv[2];
    require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    require(write(sv[1], reply.data(), reply.size()) == ssize_t(reply.size()));
    shutdown(sv[1], SHUT_WR);
    std::string header;
    const bool whole = ReadHeader(sv[0], &header);
    close(sv[0]);
    close(sv[1]);
    require(reply.compare(0, header.size(), header) == 0 && header.size() <= 2047);
    if (!whole) {
        // Only the end of the bytes or the bound stops the reader short.
        require(header.size() == reply.size() || header.size() == 2047);
        return 0;
    }
    require(header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0);
    require(header.find("\r\n\r\n") == header.size() - 4);
    for (const char *name : {"HTTP/", "Content-Length:", "Content-MD5:"})
        CheckField(header, name);
    return 0;
}
