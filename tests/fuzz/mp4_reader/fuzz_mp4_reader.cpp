// Fuzz harness of the recording reader: a file from the card goes through
// MP4Read, every sample read (raw and, for video, as Annex-B through the MP4
// layer), the parameter-set queries, and MP4Repair of the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "../fuzz_mem_file.h"
#include "bmff.h"
#include "libmp4mux.h"

namespace {

void ReadAll(const std::string &path)
{
    Mp4MuxHandle h;
    h.file = MP4Read(path.c_str());
    if (h.file == nullptr)
        return;
    uint32_t tracks = MP4GetNumberOfTracks(h.file);
    for (uint32_t i = 0; i < tracks; i++) {
        MP4TrackId id = MP4FindTrackId(h.file, uint16_t(i));
        MP4GetTrackType(h.file, id);
        MP4GetTrackMediaDataName(h.file, id);
        MP4GetTrackDuration(h.file, id);
        MP4GetTrackVideoFrameRate(h.file, id);
        MP4ParamSets ps;
        MP4GetTrackH264SeqPictHeaders(h.file, id, &ps);
        MP4GetTrackH265SeqPictHeaders(h.file, id, &ps);
        uint32_t n = MP4GetTrackNumberOfSamples(h.file, id);
        for (uint32_t s = 1; s <= n && s <= 64; s++) {
            uint8_t *buf = nullptr;
            uint32_t len = 0;
            if (MP4ReadSample(h.file, id, s, &buf, &len))
                free(buf);
            uint8_t small[1024];
            uint8_t *sp = small;
            len = sizeof small;
            MP4ReadSample(h.file, id, s, &sp, &len);
        }
        if (MP4GetTrackType(h.file, id) != nullptr && std::string(MP4GetTrackType(h.file, id)) == "vide") {
            h.videoTrack = id;
            h.prefixBuilt = false;
            for (uint32_t s = 1; s <= n && s <= 64; s++) {
                uint8_t *buf = nullptr;
                uint64_t d = 0;
                uint8_t key = 0;
                if (MP4V2_MUX_ReadVideo(&h, &buf, &d, &key, s) > 0)
                    free(buf);
            }
        }
    }
    MP4Close(h.file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = -1;
    std::string path = FuzzMemFile(data, size, &fd);
    if (fd < 0)
        return 0;
    ReadAll(path);
    // Repair works on the bytes in place, then the result is read again.
    if (MP4Repair(path.c_str()) >= 0)
        ReadAll(path);
    close(fd);
    return 0;
}
