// Records shared by the writer, the reader and the repair of bmff.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bmff.h"

namespace bmff {

constexpr uint32_t kMdatHeaderSize = 16; // 64-bit form: size 1, 'mdat', largesize
constexpr uint32_t kRecordSize = 20;     // journal record before each sample
constexpr uint32_t kMaxSamples = 1u << 24;
constexpr uint64_t kMaxMoovSize = 64u << 20;

inline uint32_t FourCC(const char *s)
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// Big-endian output with nested boxes whose sizes are patched on End().
class Out {
public:
    std::vector<uint8_t> b;
    void U8(uint32_t v) { b.push_back(uint8_t(v)); }
    void U16(uint32_t v) { U8(v >> 8), U8(v); }
    void U24(uint32_t v) { U8(v >> 16), U16(v); }
    void U32(uint32_t v) { U16(v >> 16), U16(v); }
    void U64(uint64_t v) { U32(uint32_t(v >> 32)), U32(uint32_t(v)); }
    void Bytes(const void *p, size_t n) { b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n); }
    void Zeros(size_t n) { b.insert(b.end(), n, 0); }
    void Begin(const char *type)
    {
        open_.push_back(b.size());
        U32(0);
        Bytes(type, 4);
    }
    void BeginFull(const char *type, uint8_t version, uint32_t flags)
    {
        Begin(type);
        U8(version);
        U24(flags);
    }
    void End()
    {
        size_t at = open_.back();
        open_.pop_back();
        uint32_t n = uint32_t(b.size() - at);
        b[at] = uint8_t(n >> 24), b[at + 1] = uint8_t(n >> 16), b[at + 2] = uint8_t(n >> 8), b[at + 3] = uint8_t(n);
    }

private:
    std::vector<size_t> open_;
};

// Bounds-checked big-endian input over a byte span; a read past the end sets
// the failed flag and yields zeros.
class In {
public:
    In(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    size_t Left() const { return n_ - pos_; }
    size_t Pos() const { return pos_; }
    bool Ok() const { return ok_; }
    const uint8_t *Here() const { return p_ + pos_; }
    bool Skip(size_t k)
    {
        if (k > Left()) {
            ok_ = false;
            pos_ = n_;
            return false;
        }
        pos_ += k;
        return true;
    }
    uint64_t Un(int bytes)
    {
        if (size_t(bytes) > Left()) {
            ok_ = false;
            pos_ = n_;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; i++)
            v = v << 8 | p_[pos_++];
        return v;
    }
    uint32_t U8() { return uint32_t(Un(1)); }
    uint32_t U16() { return uint32_t(Un(2)); }
    uint32_t U32() { return uint32_t(Un(4)); }
    uint64_t U64() { return Un(8); }

private:
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// One child box inside a span: type, payload position and size.
struct Box {
    uint32_t type = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
};
// Next box of the span; false at the end or on a malformed header.
bool NextBox(In &in, Box *box);

struct Track {
    MP4TrackId id = 0;
    char handler[5] = {};
    char format[5] = {};
    uint32_t timescale = 0;
    uint64_t fixedDuration = 0;
    uint16_t width = 0, height = 0;
    uint16_t channels = 1;
    uint8_t objectType = 0;                     // mp4a
    uint8_t profile = 0, compat = 0, level = 0; // avc1 as given by the caller
    uint32_t nalLengthSize = 0;
    MP4ParamSets ps;
    std::vector<uint8_t> entry; // the sample-entry box as stored in stsd
    bool journalled = false;    // writer: entry written to the journal
    uint64_t batchedTicks = 0;  // writer: time of the samples not yet in the file
    // Sample table, one element per sample.
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> durations;
    std::vector<int32_t> ctsOffsets; // empty when all are 0
    std::vector<uint8_t> sync;
    std::vector<uint64_t> starts; // reader: decode time of each sample
    uint64_t totalDuration = 0;
};

} // namespace bmff

struct MP4File {
    bool writing = false;
    int fd = -1;
    std::string path;
    uint32_t movieTimescale = 90000;
    uint64_t creationTime = 0; // seconds since 1904, 0 unknown
    bool addIods = true;
    uint8_t audioLevel = 0xFF, videoLevel = 0xFF;
    uint64_t fileSize = 0;  // reader: size when opened
    uint64_t mdatStart = 0; // offset of the mdat header
    uint64_t end = 0;       // writer: end of the last whole record, batch included
    bool failed = false;    // writer: a write failed, no more samples
    // Writer's batch: records and samples in buf, written to the file in the
    // order of pieces (offset and length in buf) on a flush. A reserved
    // sample (record slot and payload at reservedAt) waits in buf outside
    // the pieces until it is stored.
    uint32_t batchBytes = 0, batchMs = 0;
    std::unique_ptr<uint8_t[]> buf;
    size_t bufSize = 0, bufUsed = 0;
    std::vector<std::pair<size_t, size_t>> pieces;
    size_t batched = 0; // bytes in pieces
    MP4TrackId reservedTrack = MP4_INVALID_TRACK_ID;
    size_t reservedAt = 0;
    uint32_t reservedBytes = 0;
    std::vector<bmff::Track> tracks;
    bmff::Track *Find(MP4TrackId id)
    {
        for (auto &t : tracks)
            if (t.id == id)
                return &t;
        return nullptr;
    }
};

namespace bmff {
// Sample entry built from the track's fields (writer).
std::vector<uint8_t> BuildEntry(const Track &t);
// Reads format, sizes, channels and parameter sets from a sample-entry box
// (type included in entry). False when the entry is malformed.
bool ParseEntry(const uint8_t *entry, size_t size, Track *t);
// The whole moov of a file's tracks.
std::vector<uint8_t> BuildMoov(const MP4File &f);
// Writes the moov at f->end and sets the mdat size; syncs. False on failure
// (the file is then cut back to f->end).
bool Finish(MP4File *f);
// Journal record checksum.
uint32_t RecordCheck(const uint8_t *header16, const uint8_t *payload, size_t n);

// The RBSP of a NAL unit from skip bytes on (emulation-prevention bytes
// removed).
std::vector<uint8_t> Rbsp(const uint8_t *nal, size_t len, size_t skip);
// What an H.264 or H.265 SPS (NAL unit without start code) tells of its
// pictures: chroma format and bit depths as coded, and the size shown, the
// cropping (conformance window) applied.
struct SpsInfo {
    uint32_t chromaFormat = 1, lumaDepthMinus8 = 0, chromaDepthMinus8 = 0;
    uint32_t width = 0, height = 0;
};
// False when the SPS ends before the size or its values are out of range;
// the fields read until then are filled all the same.
bool ParseSps(bool h265, const uint8_t *nal, size_t len, SpsInfo *out);
} // namespace bmff
