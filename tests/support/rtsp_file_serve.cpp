// Serves Annex-B files as the live channels of the RTSP server, for manual
// checks and the benchmark:
//   rtsp-file-serve [-p port] [-l address] [-a user:password] [-t] main.h26x [sub.h26x]
// Without -l it listens on every address; with -t every frame carries its
// capture time in an SEI (file_source.h).
// Prints "port=<n>" once listening; runs until SIGINT or SIGTERM.
#include <getopt.h>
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
#include "tool_cli.h"

namespace {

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

int CodecOf(const std::string &path)
{
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".h265") == 0 ? RTSP_VIDEO_H265 : RTSP_VIDEO_H264;
}

const char kUsage[] = "usage: rtsp-file-serve [-p port] [-l address] [-a user:password] [-t] main.h26x [sub.h26x]\n";

} // namespace

int main(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        fputs(kUsage, stdout);
        return 0;
    }
    int port = 0, opt;
    std::string auth, address;
    bool captureSei = false;
    opterr = 0;
    // No long options: the table makes getopt take "--port" as one unknown
    // option, not as the letters '-', 'p', 'o', ...
    const option none[] = {{nullptr, 0, nullptr, 0}};
    while ((opt = getopt_long(argc, argv, "p:l:a:t", none, nullptr)) != -1) {
        if (opt == 'p')
            port = atoi(optarg);
        else if (opt == 'l')
            address = optarg;
        else if (opt == 'a')
            auth = optarg;
        else if (opt == 't')
            captureSei = true;
        else if (optopt != 0)
            // A letter it does not know, or one whose value is missing,
            // wherever it stands in its argument ("-tx").
            return BadArgument("rtsp-file-serve", (std::string("-") + char(optopt)).c_str());
        else
            return BadArgument("rtsp-file-serve", argv[optind - 1]);
    }
    size_t colon = auth.find(':');
    if (optind >= argc || argc - optind > 2 || (!auth.empty() && colon == std::string::npos)) {
        fputs(kUsage, stderr);
        return 2;
    }
    char dir[] = "/tmp/rtsp-serve-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    std::string cfgPath = std::string(dir) + "/config.xml";
    {
        std::ofstream cfg(cfgPath);
        cfg << "<config>";
        if (!address.empty())
            cfg << "<serverip>" << address << "</serverip>";
        if (!auth.empty())
            cfg << "<user><username>" << auth.substr(0, colon) << "</username><password>" << auth.substr(colon + 1)
                << "</password></user>";
        cfg << "</config>\n";
    }
    for (int i = optind; i < argc; i++) {
        int ch = i - optind;
        g_codecs[ch] = CodecOf(argv[i]);
        g_sources.push_back(std::make_unique<FileSource>(ch, g_codecs[ch], argv[i]));
        g_sources.back()->SetCaptureSei(captureSei);
    }
    rtsp_set_collaborators(StreamCodec, KeyFrame);
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    int started = rtsp_start(cfgPath.c_str(), port, auth.empty() ? 0 : 1, "video", "audio");
    unlink(cfgPath.c_str());
    rmdir(dir);
    if (!started)
        return 1;
    for (auto &s : g_sources) {
        if (!s->Start()) {
            fprintf(stderr, "no access units in input\n");
            return 1;
        }
    }
    printf("port=%d\n", rtsp_kit_port());
    fflush(stdout);
    while (!g_stop)
        usleep(100 * 1000);
    rtsp_stop();
    g_sources.clear();
    return 0;
}
