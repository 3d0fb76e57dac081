// Reader side: top-level walk, moov parsing into per-sample tables, sample
// reads and track queries; and the repair of unfinished files.
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bmff_internal.h"

using namespace bmff;

namespace bmff {

// Steps through sibling boxes: each call leaves the cursor just behind the box it returned, and
// box->data points into the span, not at a copy. On a false return the header may already have
// been consumed, so callers stop there.
bool NextBox(In &in, Box *box)
{
    if (in.Left() < 8)
        return false;
    // The 32-bit size has two special values: 1 means a 64-bit size follows the type, 0 means the
    // box runs to the end of the span. The 8 added back in the second case are the header bytes
    // just read.
    uint64_t size = in.U32();
    box->type = in.U32();
    size_t header = 8;
    if (size == 1) {
        size = in.U64();
        header = 16;
    } else if (size == 0) {
        size = in.Left() + 8;
    }
    // Testing size < header first keeps size - header from wrapping. A box of size 20 with an
    // 8-byte header needs 12 more bytes in the span; a size of 5 is refused here.
    if (!in.Ok() || size < header || size - header > in.Left())
        return false;
    box->data = in.Here();
    box->size = size_t(size - header);
    in.Skip(box->size);
    return true;
}

// The handler must be set in the track beforehand, because it decides how the entry's body is
// read. For handlers other than vide and soun only the format is taken.
bool ParseEntry(const uint8_t *entry, size_t size, Track *t)
{
    In in(entry, size);
    Box e;
    if (!NextBox(in, &e))
        return false;
    for (int i = 0; i < 4; i++)
        t->format[i] = char(entry[4 + i]);
    In body(e.data, e.size);
    if (strcmp(t->handler, "vide") == 0) {
        // Fixed part of a visual sample entry: 24 bytes before the width and 50 after the height,
        // then the child boxes. A failed skip moves the cursor to the end, so testing the second
        // one also catches a body too short for the first.
        body.Skip(24);
        t->width = uint16_t(body.U16());
        t->height = uint16_t(body.U16());
        if (!body.Skip(50))
            return false;
        Box c;
        // The first avcC or hvcC settles the result. An entry with neither is still accepted, with
        // nalLengthSize left at 0 and no parameter sets.
        while (NextBox(body, &c)) {
            In cfg(c.data, c.size);
            if (c.type == FourCC("avcC")) {
                cfg.Skip(4);
                // The low two bits store the length size minus one, so 0xFF gives 4. The next byte
                // keeps the SPS count in its low five bits, so 0xE1 gives 1.
                t->nalLengthSize = (cfg.U8() & 3) + 1;
                uint32_t nsps = cfg.U8() & 0x1F;
                for (uint32_t i = 0; i < nsps && cfg.Ok(); i++) {
                    uint32_t len = cfg.U16();
                    // Must come before the copy, which takes len bytes straight from Here()
                    // without a bounds check of its own.
                    if (len > cfg.Left())
                        return false;
                    t->ps.sps.emplace_back(cfg.Here(), cfg.Here() + len);
                    cfg.Skip(len);
                }
                uint32_t npps = cfg.U8();
                for (uint32_t i = 0; i < npps && cfg.Ok(); i++) {
                    uint32_t len = cfg.U16();
                    if (len > cfg.Left())
                        return false;
                    t->ps.pps.emplace_back(cfg.Here(), cfg.Here() + len);
                    cfg.Skip(len);
                }
                return cfg.Ok();
            }
            if (c.type == FourCC("hvcC")) {
                // The length-size byte sits behind 21 bytes of version, profile, level and format
                // fields that are not needed here.
                cfg.Skip(21);
                t->nalLengthSize = (cfg.U8() & 3) + 1;
                uint32_t arrays = cfg.U8();
                // Each array holds NAL units of one type. Types 32, 33 and 34 are VPS, SPS and
                // PPS; units of other types are stepped over so that the cursor stays aligned for
                // the next array.
                for (uint32_t a = 0; a < arrays && cfg.Ok(); a++) {
                    uint32_t type = cfg.U8() & 0x3F;
                    uint32_t count = cfg.U16();
                    for (uint32_t i = 0; i < count && cfg.Ok(); i++) {
                        uint32_t len = cfg.U16();
                        if (len > cfg.Left())
                            return false;
                        std::vector<uint8_t> nal(cfg.Here(), cfg.Here() + len);
                        cfg.Skip(len);
                        if (type == 32)
                            t->ps.vps.push_back(std::move(nal));
                        else if (type == 33)
                            t->ps.sps.push_back(std::move(nal));
                        else if (type == 34)
                            t->ps.pps.push_back(std::move(nal));
                    }
                }
                return cfg.Ok();
            }
        }
        return true;
    }
    if (strcmp(t->handler, "soun") == 0) {
        // An audio sample entry has 16 bytes before its channel count: the common 8-byte start and
        // 8 reserved bytes.
        body.Skip(16);
        t->channels = uint16_t(body.U16());
        return body.Ok();
    }
    return true;
}

} // namespace bmff

namespace {

// Opens a full box: points in at the payload, takes the version and steps over the 24-bit flags,
// leaving the cursor at the first real field. False when the payload is shorter than 4 bytes.
bool Full(const Box &b, In *in, uint32_t *version)
{
    *in = In(b.data, b.size);
    *version = in->U8();
    in->Skip(3);
    return in->Ok();
}

// Expands the stbl tables into one element per sample.
bool ParseStbl(const Box &stbl, uint64_t fileSize, Track *t)
{
    // Works in two passes, since the child boxes may come in any order: the raw tables are
    // collected first, then expanded once the sample count from stsz is known.
    In in(stbl.data, stbl.size);
    Box b;
    std::vector<std::pair<uint32_t, uint32_t>> stts, ctts, stsc;
    std::vector<uint64_t> chunks;
    std::vector<uint32_t> syncIds;
    bool haveStss = false, haveStsz = false;
    uint32_t constSize = 0, count = 0;
    Box stsz{};
    while (NextBox(in, &b)) {
        In s(nullptr, 0);
        uint32_t v = 0;
        if (b.type == FourCC("stsd")) {
            if (!Full(b, &s, &v) || s.U32() < 1)
                return false;
            Box e;
            // Taken before NextBox moves the cursor, so the stored entry includes its own box
            // header, which ParseEntry expects. Only the first entry of stsd is used.
            const uint8_t *start = s.Here();
            if (!NextBox(s, &e))
                return false;
            t->entry.assign(start, e.data + e.size);
            if (!ParseEntry(t->entry.data(), t->entry.size(), t))
                return false;
        } else if (b.type == FourCC("stts") || b.type == FourCC("ctts") || b.type == FourCC("stsc")) {
            if (!Full(b, &s, &v))
                return false;
            uint32_t n = s.U32();
            // An stsc row has three 32-bit fields, the others two. The third, the sample
            // description index, is skipped below.
            size_t width = b.type == FourCC("stsc") ? 12 : 8;
            // Dividing the bytes left avoids the overflow that n * width could have, and bounds
            // the loop by what the box really contains.
            if (n > s.Left() / width)
                return false;
            auto &list = b.type == FourCC("stts") ? stts : b.type == FourCC("ctts") ? ctts : stsc;
            for (uint32_t i = 0; i < n; i++) {
                uint32_t a = s.U32(), c = s.U32();
                if (width == 12)
                    s.Skip(4);
                list.emplace_back(a, c);
            }
        } else if (b.type == FourCC("stss")) {
            if (!Full(b, &s, &v))
                return false;
            uint32_t n = s.U32();
            if (n > s.Left() / 4)
                return false;
            haveStss = true;
            for (uint32_t i = 0; i < n; i++)
                syncIds.push_back(s.U32());
        } else if (b.type == FourCC("stsz")) {
            if (!Full(b, &s, &v))
                return false;
            constSize = s.U32();
            count = s.U32();
            // These limits hold before anything is sized by count. A nonzero constSize means there
            // is no per-sample table, so count cannot be checked against the box and is checked
            // against the file size instead, with a 64-bit product.
            if (!s.Ok() || count > kMaxSamples || (constSize == 0 && count > s.Left() / 4) ||
                (constSize != 0 && uint64_t(constSize) * count > fileSize))
                return false;
            haveStsz = true;
            stsz = b;
        } else if (b.type == FourCC("stco") || b.type == FourCC("co64")) {
            if (!Full(b, &s, &v))
                return false;
            uint32_t n = s.U32();
            int width = b.type == FourCC("co64") ? 8 : 4;
            if (n > s.Left() / size_t(width))
                return false;
            for (uint32_t i = 0; i < n; i++)
                chunks.push_back(s.Un(width));
        }
    }
    if (!haveStsz || t->entry.empty())
        return false;

    t->sizes.resize(count);
    // The size table starts after 12 bytes: version and flags, constSize and count. The Ok() test
    // on stsz made sure they are there, so the subtraction cannot wrap.
    In sz(stsz.data + 12, stsz.size - 12);
    for (uint32_t i = 0; i < count; i++)
        t->sizes[i] = constSize != 0 ? constSize : sz.U32();

    // Durations and decode times.
    t->durations.reserve(count);
    // Run lengths are cut off at count, so an oversized n in the table cannot grow the vector
    // beyond the samples that exist.
    for (auto &[n, d] : stts) {
        for (uint32_t i = 0; i < n && t->durations.size() < count; i++)
            t->durations.push_back(d);
    }
    // A table covering too few samples is extended with its last duration. With 5 samples and runs
    // (3, 1000), (1, 500) the durations are 1000, 1000, 1000, 500, 500, the starts 0, 1000, 2000,
    // 3000, 3500 and the total 4000.
    uint32_t last = t->durations.empty() ? 0 : t->durations.back();
    t->durations.resize(count, last);
    t->starts.resize(count);
    uint64_t time = 0;
    for (uint32_t i = 0; i < count; i++) {
        t->starts[i] = time;
        time += t->durations[i];
    }
    t->totalDuration = time;
    // Without ctts the vector stays empty, which stands for all offsets being 0. Offsets are taken
    // as signed, so 0xFFFFFC18 becomes -1000; samples past the end of the table get 0.
    if (!ctts.empty()) {
        t->ctsOffsets.reserve(count);
        for (auto &[n, off] : ctts) {
            for (uint32_t i = 0; i < n && t->ctsOffsets.size() < count; i++)
                t->ctsOffsets.push_back(int32_t(off));
        }
        t->ctsOffsets.resize(count, 0);
    }
    // A missing stss means every sample is a sync sample, while one that is present but empty
    // means none is. That is why haveStss is kept apart from syncIds.
    t->sync.assign(count, haveStss ? 0 : 1);
    // Sample numbers in stss count from 1; those outside the track are ignored.
    for (uint32_t id : syncIds)
        if (id >= 1 && id <= count)
            t->sync[id - 1] = 1;

    // Offsets: walk the chunks with their samples-per-chunk runs.
    t->offsets.resize(count);
    uint32_t sample = 0;
    // Each stsc row applies from its first chunk up to the first chunk of the next row, the last
    // row up to the final chunk. With 4 chunks and rows (1, 3), (3, 2), chunks 1 and 2 hold 3
    // samples each and chunks 3 and 4 hold 2 each, 10 in all.
    for (size_t e = 0; e < stsc.size() && sample < count; e++) {
        uint64_t first = stsc[e].first, perChunk = stsc[e].second;
        uint64_t next = e + 1 < stsc.size() ? stsc[e + 1].first : chunks.size() + 1;
        // Chunk numbers start at 1, so a 0 would index before the chunks vector; rows must not run
        // backwards.
        if (first < 1 || next < first)
            return false;
        for (uint64_t c = first; c < next && c <= chunks.size() && sample < count; c++) {
            uint64_t off = chunks[c - 1];
            // Samples lie back to back within a chunk, so each offset is the previous one plus the
            // previous size.
            for (uint64_t k = 0; k < perChunk && sample < count; k++) {
                t->offsets[sample] = off;
                off += t->sizes[sample];
                sample++;
            }
        }
    }
    // Samples left without a chunk would keep offset 0 and be read from the wrong place, so the
    // track is refused.
    return sample == count;
}

// Fills the track from tkhd and mdia. Fields missing from a short box read as 0, and the final
// test on id and timescale then rejects the track.
bool ParseTrak(const Box &trak, uint64_t fileSize, Track *t)
{
    In in(trak.data, trak.size);
    Box b;
    while (NextBox(in, &b)) {
        In s(nullptr, 0);
        uint32_t v = 0;
        if (b.type == FourCC("tkhd")) {
            if (!Full(b, &s, &v))
                return false;
            // Version 1 stores the creation and modification times in 64 bits each, version 0 in
            // 32. The track id follows them here, as the timescale does in mdhd.
            s.Skip(v == 1 ? 16 : 8);
            t->id = s.U32();
        } else if (b.type == FourCC("mdia")) {
            In m(b.data, b.size);
            Box c;
            // Only remembered during the walk and parsed after it, because ParseStbl needs the
            // handler from hdlr, which may come after minf.
            Box stbl{};
            while (NextBox(m, &c)) {
                if (c.type == FourCC("mdhd")) {
                    if (!Full(c, &s, &v))
                        return false;
                    s.Skip(v == 1 ? 16 : 8);
                    t->timescale = s.U32();
                } else if (c.type == FourCC("hdlr")) {
                    if (!Full(c, &s, &v))
                        return false;
                    s.Skip(4);
                    uint32_t h = s.U32();
                    // Takes the characters from the high byte down; the fifth byte of handler
                    // stays 0 and ends the string.
                    for (int i = 0; i < 4; i++)
                        t->handler[i] = char(h >> (24 - 8 * i));
                } else if (c.type == FourCC("minf")) {
                    In mi(c.data, c.size);
                    Box d;
                    while (NextBox(mi, &d))
                        if (d.type == FourCC("stbl"))
                            stbl = d;
                }
            }
            if (stbl.data == nullptr || !ParseStbl(stbl, fileSize, t))
                return false;
        }
    }
    return t->id != 0 && t->timescale != 0 && in.Ok();
}

// Top-level boxes of an open file: offset and size of each (size 0 = to the end).
struct TopBox {
    uint32_t type;
    // size includes the header, so the payload is size - header bytes starting at at + header.
    uint64_t at, header, size;
    bool whole; // its size fits in the file
};

// Reads only the box headers, moving from one to the next by size. A box that claims more than the
// file holds is recorded with the remaining length and whole = false, and ends the walk because no
// later position can be trusted. An mdat cut short reaches MP4Repair in this form.
std::vector<TopBox> TopLevel(int fd, uint64_t fileSize, bool *truncated)
{
    std::vector<TopBox> boxes;
    uint64_t at = 0;
    *truncated = false;
    while (at + 8 <= fileSize && boxes.size() < 1024) {
        uint8_t h[16];
        // A short header needs only 8 bytes, so fewer than 16 are accepted for a small box at the
        // end of the file.
        if (pread(fd, h, 16, off_t(at)) < 8)
            break;
        In in(h, 16);
        uint64_t size = in.U32();
        uint32_t type = in.U32();
        uint64_t header = 8;
        if (size == 1) {
            size = in.U64();
            header = 16;
        } else if (size == 0) {
            size = fileSize - at;
        }
        // A size below the header length must be refused too: a following box could not start
        // inside this header.
        if (size < header || size > fileSize - at) {
            *truncated = true;
            boxes.push_back({type, at, header, fileSize - at, false});
            break;
        }
        boxes.push_back({type, at, header, size, true});
        at += size;
    }
    return boxes;
}

// Lets the track queries below take a null handle or an unknown id alike; they answer with 0, null
// or false.
Track *FindTrack(MP4FileHandle h, MP4TrackId id) { return h == nullptr ? nullptr : h->Find(id); }

} // namespace

// Loads the whole moov into memory and expands it into tables, while sample data stays on disk
// until MP4ReadSample asks for it. The descriptor therefore stays open in the returned handle.
MP4FileHandle MP4Read(const char *fileName)
{
    if (fileName == nullptr)
        return nullptr;
    int fd = open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    auto *h = new MP4File;
    h->fd = fd;
    h->path = fileName;
    bool truncated = false;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const TopBox *moov = nullptr;
    std::vector<TopBox> top;
    if (ok) {
        top = TopLevel(fd, uint64_t(st.st_size), &truncated);
        // There is no break, so the last whole moov wins. The pointer leads into top, which must
        // not change while moov is in use.
        for (auto &b : top)
            if (b.type == FourCC("moov") && b.whole)
                moov = &b;
    }
    // The size limit is applied before the buffer is allocated, as the size comes from the file.
    ok = ok && moov != nullptr && moov->size - moov->header <= kMaxMoovSize;
    std::vector<uint8_t> body;
    if (ok) {
        body.resize(moov->size - moov->header);
        ok = pread(fd, body.data(), body.size(), off_t(moov->at + moov->header)) == ssize_t(body.size());
    }
    if (ok) {
        In in(body.data(), body.size());
        Box b;
        while (ok && NextBox(in, &b)) {
            if (b.type == FourCC("mvhd")) {
                In s(b.data, b.size);
                uint32_t v = s.U8();
                // Steps over the flags and the two times, whose width depends on the version, to
                // reach the movie timescale.
                s.Skip(3 + (v == 1 ? 16 : 8));
                h->movieTimescale = s.U32();
            } else if (b.type == FourCC("trak")) {
                Track t;
                // A track that cannot be parsed makes the file unreadable:
                // its samples would otherwise be read from wrong places.
                ok = ParseTrak(b, uint64_t(st.st_size), &t) && h->Find(t.id) == nullptr && h->tracks.size() < 64;
                if (ok)
                    h->tracks.push_back(std::move(t));
            }
        }
    }
    if (!ok) {
        MP4Close(h);
        return nullptr;
    }
    h->fileSize = uint64_t(st.st_size);
    return h;
}

// Compares at most four characters of the handler without regard to case; a null type counts all
// tracks. The last parameter is ignored.
uint32_t MP4GetNumberOfTracks(MP4FileHandle h, const char *type, uint8_t)
{
    if (h == nullptr)
        return 0;
    uint32_t n = 0;
    for (auto &t : h->tracks)
        if (type == nullptr || strncasecmp(t.handler, type, 4) == 0)
            n++;
    return n;
}

// index counts from 0 among the tracks that match type, not among all tracks. If the second and
// third tracks are soun, index 1 with that type gives the id of the third.
MP4TrackId MP4FindTrackId(MP4FileHandle h, uint16_t index, const char *type, uint8_t)
{
    if (h == nullptr)
        return MP4_INVALID_TRACK_ID;
    uint16_t seen = 0;
    for (auto &t : h->tracks) {
        if (type != nullptr && strncasecmp(t.handler, type, 4) != 0)
            continue;
        if (seen++ == index)
            return t.id;
    }
    return MP4_INVALID_TRACK_ID;
}

// The string belongs to the track inside the handle, so it must not be freed or used once the
// handle is gone.
const char *MP4GetTrackType(MP4FileHandle h, MP4TrackId trackId)
{
    Track *t = FindTrack(h, trackId);
    return t ? t->handler : nullptr;
}

const char *MP4GetTrackMediaDataName(MP4FileHandle h, MP4TrackId trackId)
{
    Track *t = FindTrack(h, trackId);
    return t ? t->format : nullptr;
}

uint32_t MP4GetTrackNumberOfSamples(MP4FileHandle h, MP4TrackId trackId)
{
    Track *t = FindTrack(h, trackId);
    return t ? uint32_t(t->sizes.size()) : 0;
}

uint32_t MP4GetTrackTimeScale(MP4FileHandle h, MP4TrackId trackId)
{
    Track *t = FindTrack(h, trackId);
    return t ? t->timescale : 0;
}

// In units of the track's own timescale, not the movie's.
MP4Duration MP4GetTrackDuration(MP4FileHandle h, MP4TrackId trackId)
{
    Track *t = FindTrack(h, trackId);
    return t ? t->totalDuration : 0;
}

// An average over the whole track: 300 samples lasting 900000 ticks at a timescale of 90000 give
// 300 * 90000 / 900000 = 30.
double MP4GetTrackVideoFrameRate(MP4FileHandle h, MP4TrackId trackId)
{
    Track *t = FindTrack(h, trackId);
    if (t == nullptr || t->totalDuration == 0)
        return 0;
    return double(t->sizes.size()) * t->timescale / double(t->totalDuration);
}

uint16_t MP4GetTrackVideoWidth(MP4FileHandle h, MP4TrackId trackId)
{
    Track *t = FindTrack(h, trackId);
    return t ? t->width : 0;
}

uint16_t MP4GetTrackVideoHeight(MP4FileHandle h, MP4TrackId trackId)
{
    Track *t = FindTrack(h, trackId);
    return t ? t->height : 0;
}

// The handler is checked because channels defaults to 1, which would otherwise be reported for
// video tracks as well.
uint16_t MP4GetTrackAudioChannels(MP4FileHandle h, MP4TrackId trackId)
{
    Track *t = FindTrack(h, trackId);
    return t && strcmp(t->handler, "soun") == 0 ? t->channels : 0;
}

uint32_t MP4GetTrackNalLengthSize(MP4FileHandle h, MP4TrackId trackId)
{
    Track *t = FindTrack(h, trackId);
    return t ? t->nalLengthSize : 0;
}

// Sample ids count from 1. A result of 0 means an unknown track or sample.
uint64_t MP4GetSampleFileOffset(MP4FileHandle h, MP4TrackId trackId, MP4SampleId sampleId)
{
    Track *t = FindTrack(h, trackId);
    if (t == nullptr || sampleId < 1 || sampleId > t->offsets.size())
        return 0;
    return t->offsets[sampleId - 1];
}

// With *ppBytes null the buffer is allocated here and the caller releases it with free().
// Otherwise *pNumBytes must hold the capacity of the caller's buffer, and a smaller one than the
// sample fails. *pNumBytes receives the sample size only on success.
bool MP4ReadSample(MP4FileHandle h, MP4TrackId trackId, MP4SampleId sampleId, uint8_t **ppBytes, uint32_t *pNumBytes,
                   MP4Timestamp *pStartTime, MP4Duration *pDuration, MP4Duration *pRenderingOffset, bool *pIsSyncSample)
{
    Track *t = FindTrack(h, trackId);
    if (t == nullptr || ppBytes == nullptr || pNumBytes == nullptr || sampleId < 1 || sampleId > t->sizes.size())
        return false;
    size_t i = sampleId - 1;
    uint32_t size = t->sizes[i];
    // A sample the file cannot hold is refused before anything is allocated.
    if (t->offsets[i] > h->fileSize || size > h->fileSize - t->offsets[i])
        return false;
    bool allocated = false;
    // An empty sample still allocates one byte, because malloc(0) may return null and would look
    // like a failure.
    if (*ppBytes == nullptr) {
        *ppBytes = (uint8_t *)malloc(size ? size : 1);
        if (*ppBytes == nullptr)
            return false;
        allocated = true;
    } else if (*pNumBytes < size) {
        return false;
    }
    if (pread(h->fd, *ppBytes, size, off_t(t->offsets[i])) != ssize_t(size)) {
        // Only a buffer allocated here is released, and the pointer goes back to null so that the
        // caller does not free it again. A caller's own buffer may have been partly overwritten.
        if (allocated) {
            free(*ppBytes);
            *ppBytes = nullptr;
        }
        return false;
    }
    *pNumBytes = size;
    // starts is filled by ParseStbl only, so a track built in another way reports 0.
    if (pStartTime)
        *pStartTime = t->starts.empty() ? 0 : t->starts[i];
    if (pDuration)
        *pDuration = t->durations[i];
    if (pRenderingOffset)
        *pRenderingOffset = t->ctsOffsets.empty() ? 0 : MP4Duration(int64_t(t->ctsOffsets[i]));
    if (pIsSyncSample)
        *pIsSyncSample = t->sync[i] != 0;
    return true;
}

// Needs at least one SPS and one PPS, and for H.265 a VPS as well; out is left untouched when they
// are missing.
static bool GetParamSets(MP4FileHandle h, MP4TrackId trackId, MP4ParamSets *out, bool h265)
{
    Track *t = FindTrack(h, trackId);
    if (t == nullptr || out == nullptr || t->ps.sps.empty() || t->ps.pps.empty() || (h265 && t->ps.vps.empty()))
        return false;
    *out = t->ps;
    if (!h265)
        out->vps.clear();
    return true;
}

bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle h, MP4TrackId trackId, MP4ParamSets *out)
{
    return GetParamSets(h, trackId, out, false);
}

bool MP4GetTrackH265SeqPictHeaders(MP4FileHandle h, MP4TrackId trackId, MP4ParamSets *out)
{
    return GetParamSets(h, trackId, out, true);
}

// Rebuilds the tables of a file without a moov from the journal records that precede each sample
// in the mdat, then has Finish write the moov. A file that already has a whole moov is not
// changed. Returns the number of samples, or -1 on failure.
long MP4Repair(const char *fileName, uint64_t creation)
{
    if (fileName == nullptr)
        return -1;
    int fd = open(fileName, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    uint64_t fileSize = uint64_t(st.st_size);
    bool truncated = false;
    std::vector<TopBox> top = TopLevel(fd, fileSize, &truncated);
    const TopBox *mdat = nullptr;
    bool haveMoov = false;
    for (auto &b : top) {
        if (b.type == FourCC("mdat") && mdat == nullptr)
            mdat = &b;
        if (b.type == FourCC("moov") && b.whole)
            haveMoov = true;
    }
    if (haveMoov) {
        close(fd);
        MP4FileHandle r = MP4Read(fileName);
        long n = 0;
        for (uint32_t i = 0; r != nullptr && i < MP4GetNumberOfTracks(r); i++)
            n += MP4GetTrackNumberOfSamples(r, MP4FindTrackId(r, uint16_t(i)));
        bool readable = r != nullptr;
        MP4Close(r);
        return readable ? n : -1;
    }
    // The journal walk and the later setting of the mdat size rely on the 16-byte header form, so
    // an mdat with a short header is refused.
    if (mdat == nullptr || mdat->header != kMdatHeaderSize) {
        close(fd);
        return -1;
    }

    auto *f = new MP4File;
    f->writing = true;
    f->fd = fd;
    f->path = fileName;
    f->creationTime = creation;
    f->mdatStart = mdat->at;
    uint64_t at = mdat->at + kMdatHeaderSize;
    long samples = 0;
    // Stops at the first record that is incomplete, unknown or fails a check. Everything before it
    // is kept, and at then marks the end of the last accepted record.
    for (;;) {
        uint8_t r[kRecordSize];
        if (at + kRecordSize > fileSize || pread(fd, r, kRecordSize, off_t(at)) != ssize_t(kRecordSize))
            break;
        In in(r, kRecordSize);
        // The meaning of a and b depends on the magic. For smpl, a is the duration and b holds the
        // track id above its low 8 bits with the sync flag in bit 0, so 0x201 is a sync sample of
        // track 2. For trak, a is the track id.
        uint32_t magic = in.U32(), size = in.U32(), a = in.U32(), b = in.U32(), check = in.U32();
        uint64_t next = at + kRecordSize + size;
        if (next > fileSize)
            break;
        if (magic == FourCC("smpl")) {
            // The trak record must come before the samples of its track. The check covers the
            // record alone, since no payload is passed to it.
            Track *t = f->Find(b >> 8);
            if (t == nullptr || RecordCheck(r, nullptr, 0) != check || t->sizes.size() >= kMaxSamples)
                break;
            // Points past the record, so the finished tables address only the sample bytes and the
            // journal stays unseen between them. Records carry no composition offset, so
            // ctsOffsets stays empty.
            t->offsets.push_back(at + kRecordSize);
            t->sizes.push_back(size);
            t->durations.push_back(a);
            t->sync.push_back(b & 1);
            t->totalDuration += a;
            samples++;
        } else if (magic == FourCC("trak")) {
            // The payload is a 4-byte handler, a 4-byte timescale and the sample-entry box, whose
            // header alone takes 8 bytes, hence the minimum of 16.
            if (size < 16 || size > 65536 || f->Find(a) != nullptr || a == 0 || f->tracks.size() >= 8)
                break;
            std::vector<uint8_t> def(size);
            if (pread(fd, def.data(), size, off_t(at + kRecordSize)) != ssize_t(size) ||
                RecordCheck(r, def.data(), size) != check)
                break;
            Track t;
            t.id = a;
            // Has to precede ParseEntry, which chooses its layout by the handler.
            memcpy(t.handler, def.data(), 4);
            In ts(def.data() + 4, 4);
            t.timescale = ts.U32();
            t.entry.assign(def.begin() + 8, def.end());
            if (t.timescale == 0 || !ParseEntry(t.entry.data(), t.entry.size(), &t))
                break;
            f->tracks.push_back(std::move(t));
        } else {
            break;
        }
        at = next;
    }
    // Finish puts the moov here, directly after the last accepted record, so what follows does not
    // become part of the mdat.
    f->end = at;
    bool ok = Finish(f);
    // MP4File has no destructor that closes the descriptor, so it is closed by hand whether or not
    // Finish succeeded.
    close(fd);
    delete f;
    return ok ? samples : -1;
}
