// Serves Annex-B files as the live channels of the RTSP server, for manual
// checks and the benchmark:
//   rtsp-file-serve [-p port] [-a user:password] main.h264|main.h265 [sub.h26x]
// Prints "port=<n>" once listening; runs until SIGINT or SIGTERM.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "file_source.h"
#include "rtsp_live.h"

namespace {

// Turns each file argument into a FileSource whose index is its stream number, the first file
// being 0 and the second 1. The server reaches back through two callbacks: StreamCodec reads
// g_codecs and KeyFrame looks up g_sources. Both tables are filled before the server starts, and
// the sources start only after it.
volatile sig_atomic_t g_stop = 0;
std::vector<std::unique_ptr<FileSource>> g_sources;
int g_codecs[4];

void OnSignal(int) { g_stop = 1; }
int StreamCodec(int stream) { return stream < 4 ? g_codecs[stream] : 0; }

int KeyFrame(int stream, int)
{
    if (stream < static_cast<int>(g_sources.size()))
        g_sources[stream]->RequestKeyFrame();
    return 0;
}

// The size test keeps size() - 5 from wrapping on short paths; any other ending, even ".265",
// counts as H.264.
int CodecOf(const std::string &path)
{
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".h265") == 0 ? RTSP_VIDEO_H265 : RTSP_VIDEO_H264;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0, opt;
    std::string auth;
    while ((opt = getopt(argc, argv, "p:a:")) != -1) {
        if (opt == 'p')
            port = atoi(optarg);
        else if (opt == 'a')
            auth = optarg;
        else
            return 2;
    }
    if (optind >= argc || argc - optind > 2) {
        fprintf(stderr, "usage: %s [-p port] [-a user:password] main.h26x [sub.h26x]\n", argv[0]);
        return 2;
    }
    std::string cfgPath;
    if (!auth.empty()) {
        // Splits at the first colon, so "u:a:b" gives user "u" and password "a:b".
        size_t colon = auth.find(':');
        char tmpl[] = "/tmp/rtsp-serve-XXXXXX";
        if (colon == std::string::npos || mkdtemp(tmpl) == nullptr)
            return 2;
        cfgPath = std::string(tmpl) + "/config.xml";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // rtsp_start gets its path.
        std::ofstream(cfgPath) << "<config><user><username>" << auth.substr(0, colon) << "</username><password>"
                               << auth.substr(colon + 1) << "</password></user></config>\n";
    }
    for (int i = optind; i < argc; i++) {
        int ch = i - optind;
        g_codecs[ch] = CodecOf(argv[i]);
        g_sources.push_back(std::make_unique<FileSource>(ch, g_codecs[ch], argv[i]));
    }
    rtsp_set_collaborators(StreamCodec, KeyFrame);
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    if (!rtsp_start(cfgPath.empty() ? "/nonexistent/config.xml" : cfgPath.c_str(), port, auth.empty() ? 0 : 1,
                    "video", "audio"))
        return 1;
    for (auto &s : g_sources) {
        if (!s->Start()) {
            fprintf(stderr, "no access units in input\n");
            return 1;
        }
    }
    printf("port=%d\n", rtsp_kit_port());
    // Stdout into a pipe is fully buffered, so without the flush a waiting script would not see
    // the port.
    fflush(stdout);
    while (!g_stop)
        usleep(100 * 1000);
    // Stopped before the sources are destroyed, because KeyFrame uses them.
    rtsp_stop();
    g_sources.clear();
    if (!cfgPath.empty()) {
        // rmdir removes only an empty folder, so the file goes first.
        unlink(cfgPath.c_str());
        rmdir(cfgPath.substr(0, cfgPath.rfind('/')).c_str());
    }
    return 0;
}
