// Writer side: track set-up, sample journal, sample entries and the moov.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include "bmff_internal.h"

using namespace bmff;

namespace {

// Shared by the five parameter set calls; which selects the list. Sets are ignored once the
// track's entry has been journalled, because Store builds that entry once, at the first sample.
void AddParamSet(MP4FileHandle h, MP4TrackId id, const uint8_t *nal, uint16_t len,
                 std::vector<std::vector<uint8_t>> MP4ParamSets::*which)
{
    if (h == nullptr || !h->writing || nal == nullptr || len == 0)
        return;
    Track *t = h->Find(id);
    if (t == nullptr || t->journalled)
        return;
    std::vector<uint8_t> v(nal, nal + len);
    auto &list = t->ps.*which;
    // Encoders often repeat their parameter sets, so an exact duplicate isn't listed again.
    for (auto &have : list)
        if (have == v)
            return;
    list.push_back(std::move(v));
}

// Writes the decoder configuration from the track's fields and parameter sets. It needs at least
// one SPS for these profiles, which Writable demands before Store builds the entry.
void AvcC(Out &o, const Track &t)
{
    o.Begin("avcC");
    o.U8(1);
    o.U8(t.profile);
    o.U8(t.compat);
    o.U8(t.level);
    // Six reserved bits set to 1, then the length size less one: 4 gives 0xFF.
    o.U8(0xFC | (t.nalLengthSize - 1));
    o.U8(0xE0 | uint32_t(t.ps.sps.size()));
    for (auto &s : t.ps.sps)
        o.U16(uint32_t(s.size())), o.Bytes(s.data(), s.size());
    o.U8(uint32_t(t.ps.pps.size()));
    for (auto &p : t.ps.pps)
        o.U16(uint32_t(p.size())), o.Bytes(p.data(), p.size());
    if (t.profile == 100 || t.profile == 110 || t.profile == 122 || t.profile == 144) {
        const std::vector<uint8_t> &sps = t.ps.sps.front();
        SpsInfo c;
        ParseSps(false, sps.data(), sps.size(), &c);
        o.U8(0xFC | c.chromaFormat);
        o.U8(0xF8 | c.lumaDepthMinus8);
        o.U8(0xF8 | c.chromaDepthMinus8);
        o.U8(0);
    }
    o.End();
}

// Takes profile, tier, level and sub-layers from the first SPS, not from the caller. Needs a
// non-empty SPS list, as AvcC does.
void HvcC(Out &o, const Track &t)
{
    // The general profile_tier_level sits at a fixed place of the SPS RBSP:
    // 2 bytes NAL header, 1 byte ids and sub-layer count, then 12 bytes.
    const std::vector<uint8_t> &sps = t.ps.sps.front();
    const std::vector<uint8_t> r = Rbsp(sps.data(), sps.size(), 2);
    uint8_t ptl[12] = {};
    uint32_t subLayersMinus1 = 0, nesting = 0;
    // An SPS too short for this leaves the profile bytes zero, with one sub-layer.
    if (r.size() >= 13) {
        memcpy(ptl, &r[1], 12);
        // Byte 0 holds four bits of VPS id, three of the sub-layer count and the nesting flag.
        subLayersMinus1 = (r[0] >> 1) & 7;
        nesting = r[0] & 1;
    }
    SpsInfo c;
    ParseSps(true, sps.data(), sps.size(), &c);

    o.Begin("hvcC");
    o.U8(1);
    o.Bytes(ptl, 12);
    o.U16(0xF000);
    o.U8(0xFC);
    o.U8(0xFC | (c.chromaFormat & 3));
    o.U8(0xF8 | (c.lumaDepthMinus8 & 7));
    o.U8(0xF8 | (c.chromaDepthMinus8 & 7));
    o.U16(0);
    // Frame rate mode 0, layer count, nesting flag and length size less one: one layer, nested,
    // 4-byte lengths gives 8 | 4 | 3 = 0x0F.
    o.U8(((subLayersMinus1 + 1) & 7) << 3 | nesting << 2 | (t.nalLengthSize - 1));
    // The order matters, since index i also gives the NAL type below: 32 VPS, 33 SPS, 34 PPS.
    const std::vector<std::vector<uint8_t>> *arrays[] = {&t.ps.vps, &t.ps.sps, &t.ps.pps};
    o.U8(3);
    for (int i = 0; i < 3; i++) {
        o.U8(0x80 | (32 + i)); // complete: no parameter sets in the samples
        o.U16(uint32_t(arrays[i]->size()));
        for (auto &nal : *arrays[i])
            o.U16(uint32_t(nal.size())), o.Bytes(nal.data(), nal.size());
    }
    o.End();
}

// The identity matrix: 1.0 is 0x10000 in 16.16, and 0x40000000 in the last column's 2.30.
void Matrix(Out &o)
{
    static const uint32_t m[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m)
        o.U32(v);
}

// Converts between timescales, rounding down: 45001 ticks at 90000 become 500 at 1000. A source
// scale of 0 gives 0.
uint64_t ToMovie(uint64_t d, uint32_t from, uint32_t to) { return from == 0 ? 0 : d * to / from; }

// Builds the sample table from the parallel vectors that Store fills, where index i means the same
// sample in each of them.
void Stbl(Out &o, const Track &t)
{
    o.Begin("stbl");
    o.BeginFull("stsd", 0, 0);
    o.U32(1);
    o.Bytes(t.entry.data(), t.entry.size());
    o.End();

    // Decoding times, run-length coded.
    o.BeginFull("stts", 0, 0);
    // The number of runs isn't known yet, so a zero holds its place and is patched after the loop.
    size_t countAt = o.b.size();
    o.U32(0);
    uint32_t runs = 0;
    // Each pass takes one run of equal durations: 3000, 3000, 3003 gives (2, 3000) and (1, 3003).
    for (size_t i = 0; i < t.durations.size();) {
        size_t j = i;
        while (j < t.durations.size() && t.durations[j] == t.durations[i])
            j++;
        o.U32(uint32_t(j - i));
        o.U32(t.durations[i]);
        runs++;
        i = j;
    }
    o.b[countAt] = uint8_t(runs >> 24), o.b[countAt + 1] = uint8_t(runs >> 16);
    o.b[countAt + 2] = uint8_t(runs >> 8), o.b[countAt + 3] = uint8_t(runs);
    o.End();

    bool allSync = true;
    for (uint8_t s : t.sync)
        allSync = allSync && s;
    // Without an stss box readers take each sample as a sync sample, so it is written just when
    // some sample isn't one.
    if (!allSync) {
        o.BeginFull("stss", 0, 0);
        size_t at = o.b.size();
        o.U32(0);
        uint32_t n = 0;
        for (size_t i = 0; i < t.sync.size(); i++)
            if (t.sync[i])
                o.U32(uint32_t(i + 1)), n++;
        o.b[at] = uint8_t(n >> 24), o.b[at + 1] = uint8_t(n >> 16), o.b[at + 2] = uint8_t(n >> 8),
        o.b[at + 3] = uint8_t(n);
        o.End();
    }

    // Each sample is a chunk of its own (journal records lie between them).
    o.BeginFull("stsc", 0, 0);
    o.U32(t.sizes.empty() ? 0 : 1);
    // A single entry covers all chunks: from chunk 1 on, one sample per chunk, sample description
    // 1.
    if (!t.sizes.empty())
        o.U32(1), o.U32(1), o.U32(1);
    o.End();

    o.BeginFull("stsz", 0, 0);
    // A common size of 0 says that a size for each sample follows.
    o.U32(0);
    o.U32(uint32_t(t.sizes.size()));
    for (uint32_t s : t.sizes)
        o.U32(s);
    o.End();

    // Store appends samples in file order, so the last offset is the largest and decides for the
    // whole table.
    bool wide = !t.offsets.empty() && t.offsets.back() > 0xFFFFFFFFull;
    o.BeginFull(wide ? "co64" : "stco", 0, 0);
    o.U32(uint32_t(t.offsets.size()));
    for (uint64_t off : t.offsets) {
        if (wide)
            o.U64(off);
        else
            o.U32(uint32_t(off));
    }
    o.End();
    o.End();
}

// Writes the whole vector; false on failure, *done then counting the bytes
// that reached the file.
bool WriteAll(int fd, struct iovec *iov, int n, uint64_t *done)
{
    *done = 0;
    // Goes on after short writes. The caller's vector is changed on the way and can't be used
    // again.
    while (n > 0) {
        // One call accepts at most IOV_MAX entries; the loop sends the rest.
        ssize_t w = writev(fd, iov, std::min(n, IOV_MAX));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        *done += uint64_t(w);
        // Advance the vector past what was written.
        while (n > 0 && size_t(w) >= iov->iov_len) {
            // With entries of 100 and 50 bytes and w = 120, the first is dropped and the second
            // starts 20 bytes in with 30 left.
            w -= ssize_t(iov->iov_len);
            iov++, n--;
        }
        if (n > 0) {
            iov->iov_base = (uint8_t *)iov->iov_base + w;
            iov->iov_len -= size_t(w);
        }
    }
    return true;
}

// Fills a record header at r: magic, three big-endian words and the check, 20 bytes in all. The
// payload is covered by the check but not copied; the caller places it.
void PutRecord(uint8_t *r, const char *magic, uint32_t size, uint32_t a, uint32_t b, const uint8_t *payload, size_t n)
{
    memcpy(r, magic, 4);
    const uint32_t w[3] = {size, a, b};
    for (int i = 0; i < 3; i++)
        r[4 + 4 * i] = uint8_t(w[i] >> 24), r[5 + 4 * i] = uint8_t(w[i] >> 16), r[6 + 4 * i] = uint8_t(w[i] >> 8),
                  r[7 + 4 * i] = uint8_t(w[i]);
    // The check covers the 16 bytes just written, so it has to come last.
    uint32_t c = RecordCheck(r, payload, n);
    r[16] = uint8_t(c >> 24), r[17] = uint8_t(c >> 16), r[18] = uint8_t(c >> 8), r[19] = uint8_t(c);
}

// Adds a track with the fields common to all kinds. The callers set the remaining ones through the
// pointer straight away and hand out the id.
Track *NewTrack(MP4FileHandle h, const char *handler, const char *format, uint32_t timeScale,
                MP4Duration sampleDuration)
{
    if (h == nullptr || !h->writing || timeScale == 0 || h->tracks.size() >= 8)
        return nullptr;
    Track t;
    // Ids are the position plus 1, which BuildMoov relies on for the next free id.
    t.id = MP4TrackId(h->tracks.size() + 1);
    memcpy(t.handler, handler, 4);
    memcpy(t.format, format, 4);
    t.timescale = timeScale;
    // Without a fixed duration, a sample written with MP4_INVALID_DURATION gets 0.
    t.fixedDuration = sampleDuration == MP4_INVALID_DURATION ? 0 : sampleDuration;
    h->tracks.push_back(std::move(t));
    return &h->tracks.back();
}

// The track when a sample may be written to it now: an open, unfailed
// writer with room in the track's table, and for a video track's first
// sample its parameter sets. Null otherwise.
Track *Writable(MP4FileHandle h, MP4TrackId trackId)
{
    if (h == nullptr || !h->writing || h->failed)
        return nullptr;
    Track *t = h->Find(trackId);
    if (t == nullptr || t->sizes.size() >= kMaxSamples)
        return nullptr;
    bool video = strcmp(t->handler, "vide") == 0;
    // Checked up to the first sample; after that the entry is already built. The 'h' is that of
    // hvc1, which needs a VPS as well.
    if (!t->journalled && video &&
        (t->ps.sps.empty() || t->ps.pps.empty() || (t->format[0] == 'h' && t->ps.vps.empty())))
        return nullptr;
    return t;
}

// The duration to store (the track's fixed one for MP4_INVALID_DURATION);
// false when it does not fit the record or an offset is asked for.
bool SampleDuration(const Track &t, MP4Duration *duration, MP4Duration renderingOffset)
{
    if (*duration == MP4_INVALID_DURATION)
        *duration = t.fixedDuration;
    // Durations are stored in 32 bits, and Stbl writes no table of rendering offsets, so an offset
    // other than 0 is refused.
    return *duration <= 0xFFFFFFFFull && renderingOffset == 0;
}

// Room for n more bytes at the end of the batch buffer; their offset in it.
size_t Append(MP4File *h, size_t n)
{
    // Callers keep offsets and not pointers, because growing the buffer moves it.
    size_t at = h->bufUsed;
    if (h->bufSize < at + n) {
        // From the start room for a full batch and the sample that fills it;
        // not zero-filled, and only the bytes in use move.
        size_t size = std::max({at + n, 2 * h->bufSize, 2 * size_t(h->batchBytes)});
        std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
        if (at > 0)
            memcpy(grown.get(), h->buf.get(), at);
        h->buf = std::move(grown);
        h->bufSize = size;
    }
    h->bufUsed = at + n;
    return at;
}

// Puts n bytes of the buffer at `at` next in the file.
void AddPiece(MP4File *h, size_t at, size_t n)
{
    // Adjacent ranges are joined to keep the vector for writev short. Pieces can stand in another
    // order than the buffer, as with a track's first sample in Store.
    if (!h->pieces.empty() && h->pieces.back().first + h->pieces.back().second == at)
        h->pieces.back().second += n;
    else
        h->pieces.emplace_back(at, n);
    h->batched += n;
    // end is the file's length once the batch is written, so it runs ahead of the disk until
    // Flush.
    h->end += n;
}

// Writes the batch. On failure the file is cut back to its last whole
// sample, the samples after it leave the tables and the handle fails.
bool Flush(MP4File *h)
{
    // Where the batch begins in the file; what lies before it was written by earlier flushes.
    const uint64_t start = h->end - h->batched;
    uint64_t done = 0;
    bool ok = true;
    if (!h->pieces.empty()) {
        std::vector<struct iovec> iov;
        iov.reserve(h->pieces.size());
        for (auto &p : h->pieces)
            iov.push_back({h->buf.get() + p.first, p.second});
        ok = WriteAll(h->fd, iov.data(), int(iov.size()), &done);
    }
    h->pieces.clear();
    h->batched = 0;
    for (auto &t : h->tracks)
        t.batchedTicks = 0;
    if (!ok) {
        uint64_t keep = start;
        for (auto &t : h->tracks) {
            // With start 1000 and 300 bytes written, a sample ending at 1200 stays and one ending
            // at 1400 goes. Samples of a track are in file order, so looking from the back is
            // enough.
            while (!t.offsets.empty() && t.offsets.back() + t.sizes.back() > start + done) {
                t.totalDuration -= t.durations.back();
                t.offsets.pop_back(), t.sizes.pop_back(), t.durations.pop_back(), t.sync.pop_back();
            }
            // The new end is that of the last sample left in any track, but not before the batch's
            // start. A trailing record without its complete sample is cut off.
            if (!t.offsets.empty())
                keep = std::max(keep, t.offsets.back() + t.sizes.back());
        }
        // Writable refuses further samples from here on; MP4Close can still finish the file with
        // those that were kept.
        h->failed = true;
        h->end = keep;
        h->reservedTrack = MP4_INVALID_TRACK_ID;
        h->bufUsed = 0;
        if (ftruncate(h->fd, off_t(keep)) != 0 || lseek(h->fd, off_t(keep), SEEK_SET) < 0) {
        }
        return false;
    }
    // A reserved sample outlives the batch: it moves to the buffer's front.
    h->bufUsed = 0;
    if (h->reservedTrack != MP4_INVALID_TRACK_ID) {
        // The two ranges may overlap, hence memmove. A pointer from MP4ReserveSample no longer
        // points at the sample after this.
        if (h->reservedAt != 0)
            memmove(h->buf.get(), h->buf.get() + h->reservedAt, kRecordSize + h->reservedBytes);
        h->reservedAt = 0;
        h->bufUsed = kRecordSize + h->reservedBytes;
    }
    return true;
}

// Adds the sample whose numBytes follow a record slot at `at` in the buffer
// to the batch (after the track's entry when it is its first) and to the
// track's table; writes the batch when it is full.
bool Store(MP4File *h, Track *t, size_t at, uint32_t numBytes, MP4Duration duration, bool isSyncSample)
{
    // The first sample fixes the sample entry. Its record goes into the file ahead of the sample,
    // although it lies behind it in the buffer.
    if (!t->journalled) {
        t->entry = BuildEntry(*t);
        Out d;
        d.Bytes(t->handler, 4);
        d.U32(t->timescale);
        d.Bytes(t->entry.data(), t->entry.size());
        // This may move the buffer, so the sample is reached through its offset afterwards.
        size_t r = Append(h, kRecordSize + d.b.size());
        PutRecord(h->buf.get() + r, "trak", uint32_t(d.b.size()), t->id, 0, d.b.data(), d.b.size());
        memcpy(h->buf.get() + r + kRecordSize, d.b.data(), d.b.size());
        AddPiece(h, r, kRecordSize + d.b.size());
        t->journalled = true;
    }
    // The last word joins track id and sync flag: a sync sample of track 2 gives 0x201. The check
    // here covers the header and not the sample's bytes.
    PutRecord(h->buf.get() + at, "smpl", numBytes, uint32_t(duration), t->id << 8 | (isSyncSample ? 1 : 0), nullptr, 0);
    AddPiece(h, at, kRecordSize + numBytes);
    // AddPiece has just moved end past the sample, so this is the offset of its data, behind the
    // record header.
    t->offsets.push_back(h->end - numBytes);
    t->sizes.push_back(numBytes);
    t->durations.push_back(uint32_t(duration));
    t->sync.push_back(isSyncSample ? 1 : 0);
    t->totalDuration += duration;
    t->batchedTicks += duration;
    // Compares without dividing: at timescale 90000 and 500 ms, 45000 ticks fill the batch, as
    // 45000 * 1000 = 500 * 90000. The time is counted per track, the bytes over all of them.
    if (h->batched >= h->batchBytes || t->batchedTicks * 1000 >= uint64_t(h->batchMs) * t->timescale)
        return Flush(h);
    return true;
}

} // namespace

namespace bmff {

// CRC-32 over the header's first 16 bytes, continued over the payload.
uint32_t RecordCheck(const uint8_t *header16, const uint8_t *payload, size_t n)
{
    uLong c = crc32(0L, header16, 16);
    // With a null buffer crc32 returns its initial value and would lose the header's sum, so an
    // empty payload is left out.
    if (n > 0)
        c = crc32(c, payload, uInt(n));
    return uint32_t(c);
}

// Builds the track's single sample entry, which goes both into the journal and into stsd. The
// handler chooses between video and audio layout.
std::vector<uint8_t> BuildEntry(const Track &t)
{
    Out o;
    o.Begin(t.format);
    o.Zeros(6);
    o.U16(1); // data reference index
    if (strcmp(t.handler, "vide") == 0) {
        o.Zeros(16);
        o.U16(t.width);
        o.U16(t.height);
        // The resolution, 72 dpi in 16.16, across and then down.
        o.U32(0x00480000);
        o.U32(0x00480000);
        o.U32(0);
        o.U16(1);
        o.Zeros(32);
        o.U16(0x18);
        o.U16(0xFFFF);
        if (strcmp(t.format, "avc1") == 0)
            AvcC(o, t);
        else
            HvcC(o, t);
    } else {
        o.Zeros(8);
        o.U16(t.channels);
        o.U16(16);
        o.U32(0);
        // The rate is 16.16, so 8000 becomes 8000 << 16. Rates from 65536 up don't fit and are
        // written as 0; the true one is in mdhd.
        o.U32(t.timescale < 65536 ? t.timescale << 16 : 0);
        if (strcmp(t.format, "mp4a") == 0) {
            // ES descriptor: ES_ID, decoder config with the object type, SL config.
            o.BeginFull("esds", 0, 0);
            // The lengths are fixed: 13 for the decoder config's own fields, and 21 = 3 + (2 + 13)
            // + (2 + 1) for the whole. A field added here changes both.
            const uint8_t es[] = {0x03, 21, 0, 0, 0, 0x04, 13, t.objectType, 0x15, 0, 0, 0, 0,
                                  0,    0,  0, 0, 0, 0,    0,  0x06,         1,    2};
            o.Bytes(es, sizeof es);
            o.End();
        }
    }
    o.End();
    return o.b;
}

// Builds the index from the tables in memory and leaves the file alone. Offsets are absolute, so
// the moov can follow the media data without adjusting them.
std::vector<uint8_t> BuildMoov(const MP4File &f)
{
    Out o;
    o.Begin("moov");
    uint64_t movieDuration = 0;
    // The movie lasts as long as its longest track, in the movie's timescale.
    for (auto &t : f.tracks)
        movieDuration = std::max(movieDuration, ToMovie(t.totalDuration, t.timescale, f.movieTimescale));
    const uint64_t created = f.creationTime;
    // Creation plus the length in whole seconds; without a creation time both stay 0.
    const uint64_t modified = created == 0 ? 0 : created + movieDuration / f.movieTimescale;
    // Version 1 boxes are used for their 64-bit times and durations.
    o.BeginFull("mvhd", 1, 0);
    o.U64(created), o.U64(modified);
    o.U32(f.movieTimescale);
    o.U64(movieDuration);
    o.U32(0x10000), o.U16(0x100), o.Zeros(10);
    Matrix(o);
    o.Zeros(24);
    o.U32(uint32_t(f.tracks.size() + 1));
    o.End();
    if (f.addIods) {
        o.BeginFull("iods", 0, 0);
        // The 7 counts the bytes after it, with the two levels set by the caller among them.
        const uint8_t od[] = {0x10, 7, 0x00, 0x4F, 0xFF, 0xFF, f.audioLevel, f.videoLevel, 0xFF};
        o.Bytes(od, sizeof od);
        o.End();
    }
    for (auto &t : f.tracks) {
        if (t.entry.empty())
            continue; // a track that never got a sample has no sample entry
        bool video = strcmp(t.handler, "vide") == 0;
        o.Begin("trak");
        // The flags 3 mean enabled and used in the movie.
        o.BeginFull("tkhd", 1, 3);
        o.U64(created), o.U64(modified);
        o.U32(t.id), o.U32(0);
        o.U64(ToMovie(t.totalDuration, t.timescale, f.movieTimescale));
        o.Zeros(8);
        // Layer, then alternate group; the volume follows, 1.0 for sound and 0 for video.
        o.U16(0), o.U16(video ? 0 : 1);
        o.U16(video ? 0 : 0x100), o.U16(0);
        Matrix(o);
        // Sizes are 16.16, so the pixels go into the upper half.
        o.U32(video ? uint32_t(t.width) << 16 : 0);
        o.U32(video ? uint32_t(t.height) << 16 : 0);
        o.End();
        o.Begin("mdia");
        o.BeginFull("mdhd", 1, 0);
        o.U64(created), o.U64(modified);
        o.U32(t.timescale);
        o.U64(t.totalDuration);
        // Three letters of five bits, each less 0x60: 21, 14 and 4 give 0x55C4.
        o.U16(0x55C4); // "und"
        o.U16(0);
        o.End();
        o.BeginFull("hdlr", 0, 0);
        o.U32(0);
        o.Bytes(t.handler, 4);
        o.Zeros(12);
        const char *name = video ? "VideoHandler" : "SoundHandler";
        o.Bytes(name, strlen(name) + 1);
        o.End();
        o.Begin("minf");
        if (video) {
            o.BeginFull("vmhd", 0, 1);
            o.Zeros(8);
        } else {
            o.BeginFull("smhd", 0, 0);
            o.Zeros(4);
        }
        o.End();
        o.Begin("dinf");
        o.BeginFull("dref", 0, 0);
        o.U32(1);
        // Flag 1 says that the media is in this same file, so no location follows.
        o.BeginFull("url ", 0, 1);
        o.End();
        o.End();
        o.End();
        Stbl(o, t);
        o.End(); // minf
        o.End(); // mdia
        o.End(); // trak
    }
    o.End();
    return o.b;
}

// Completes the file: moov at the end, then the real mdat size, then the exact length and a sync.
// The batch must have been flushed, since end counts batched bytes too.
bool Finish(MP4File *f)
{
    std::vector<uint8_t> moov = BuildMoov(*f);
    uint8_t size[8];
    // Counted from the box's own header, as a box size has to be.
    uint64_t mdatSize = f->end - f->mdatStart;
    for (int i = 0; i < 8; i++)
        size[i] = uint8_t(mdatSize >> (56 - 8 * i));
    // pwrite leaves the file position alone. The moov goes first, so a failure there leaves the
    // mdat size as it was.
    bool ok = pwrite(f->fd, moov.data(), moov.size(), off_t(f->end)) == ssize_t(moov.size()) &&
              pwrite(f->fd, size, 8, off_t(f->mdatStart + 8)) == 8 &&
              ftruncate(f->fd, off_t(f->end + moov.size())) == 0 && fdatasync(f->fd) == 0;
    if (!ok) {
        // Leave the file ending on a whole record, as the journal expects.
        if (ftruncate(f->fd, off_t(f->end)) != 0) {
        }
    }
    return ok;
}

} // namespace bmff

// Truncates an existing file and writes its head. The handle belongs to the caller until MP4Close
// deletes it.
MP4FileHandle MP4CreateEx(const char *fileName, uint32_t, int addFtyp, int addIods)
{
    if (fileName == nullptr)
        return nullptr;
    int fd = open(fileName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    Out o;
    if (addFtyp) {
        o.Begin("ftyp");
        o.Bytes("isom", 4);
        o.U32(0x200);
        o.Bytes("isomiso2mp41", 12);
        o.End();
    }
    size_t mdatAt = o.b.size();
    // A size of 1 announces a 64-bit size after the type. It stays 0 until Finish fills it in at
    // mdatStart + 8.
    o.U32(1);
    o.Bytes("mdat", 4);
    o.U64(0);
    // A short write counts as failure, and the partial file is removed.
    if (write(fd, o.b.data(), o.b.size()) != ssize_t(o.b.size())) {
        close(fd);
        unlink(fileName);
        return nullptr;
    }
    auto *h = new MP4File;
    h->writing = true;
    h->fd = fd;
    h->path = fileName;
    h->addIods = addIods != 0;
    h->mdatStart = mdatAt;
    h->end = o.b.size();
    return h;
}

// Sets the movie's timescale, not that of a track. It is used when the moov is built, so it can
// change until the close. Zero is refused because BuildMoov divides by it.
bool MP4SetTimeScale(MP4FileHandle h, uint32_t timeScale)
{
    if (h == nullptr || !h->writing || timeScale == 0)
        return false;
    h->movieTimescale = timeScale;
    return true;
}

// The value goes into the boxes unconverted, and they count seconds from 1904.
bool MP4SetCreationTime(MP4FileHandle h, uint64_t creation)
{
    if (h == nullptr || !h->writing)
        return false;
    h->creationTime = creation;
    return true;
}

// Shows up in the iods box alone, so it has no effect without addIods.
void MP4SetAudioProfileLevel(MP4FileHandle h, uint8_t level)
{
    if (h != nullptr)
        h->audioLevel = level;
}

void MP4SetVideoProfileLevel(MP4FileHandle h, uint8_t level)
{
    if (h != nullptr)
        h->videoLevel = level;
}

MP4TrackId MP4AddALawAudioTrack(MP4FileHandle h, uint32_t timeScale, MP4Duration sampleDuration)
{
    Track *t = NewTrack(h, "soun", "alaw", timeScale, sampleDuration);
    return t ? t->id : MP4_INVALID_TRACK_ID;
}

// audioType becomes the object type in the esds box.
MP4TrackId MP4AddAudioTrack(MP4FileHandle h, uint32_t timeScale, MP4Duration sampleDuration, uint8_t audioType)
{
    Track *t = NewTrack(h, "soun", "mp4a", timeScale, sampleDuration);
    if (t == nullptr)
        return MP4_INVALID_TRACK_ID;
    t->objectType = audioType;
    return t->id;
}

// Knows one property, the channel count of an audio track, and accepts 1 to 8 before the first
// sample.
bool MP4SetTrackIntegerProperty(MP4FileHandle h, MP4TrackId trackId, const char *name, int64_t value)
{
    if (h == nullptr || !h->writing || name == nullptr)
        return false;
    Track *t = h->Find(trackId);
    if (t == nullptr || t->journalled || strcmp(t->handler, "soun") != 0)
        return false;
    // The name contains the track's own format, so an alaw track answers to
    // mdia.minf.stbl.stsd.alaw.channels and not to the mp4a name.
    std::string want = std::string("mdia.minf.stbl.stsd.") + t->format + ".channels";
    if (want != name || value < 1 || value > 8)
        return false;
    t->channels = uint16_t(value);
    return true;
}

// Just 4-byte NAL lengths are accepted. Samples are stored as given, so the caller has to put
// these lengths in. SPS and PPS must be added before the first sample.
MP4TrackId MP4AddH264VideoTrack(MP4FileHandle h, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t profile, uint8_t profileCompat, uint8_t level,
                                uint8_t sampleLenFieldSizeMinusOne)
{
    if (sampleLenFieldSizeMinusOne != 3)
        return MP4_INVALID_TRACK_ID;
    Track *t = NewTrack(h, "vide", "avc1", timeScale, sampleDuration);
    if (t == nullptr)
        return MP4_INVALID_TRACK_ID;
    t->width = width, t->height = height;
    t->profile = profile, t->compat = profileCompat, t->level = level;
    t->nalLengthSize = 4;
    return t->id;
}

void MP4AddH264SequenceParameterSet(MP4FileHandle h, MP4TrackId id, const uint8_t *nal, uint16_t len)
{
    AddParamSet(h, id, nal, len, &MP4ParamSets::sps);
}

void MP4AddH264PictureParameterSet(MP4FileHandle h, MP4TrackId id, const uint8_t *nal, uint16_t len)
{
    AddParamSet(h, id, nal, len, &MP4ParamSets::pps);
}

// The three unnamed bytes are ignored, as HvcC reads profile and level from the SPS. The first
// sample needs VPS, SPS and PPS.
MP4TrackId MP4AddH265VideoTrack(MP4FileHandle h, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t, uint8_t, uint8_t, uint8_t sampleLenFieldSizeMinusOne)
{
    if (sampleLenFieldSizeMinusOne != 3)
        return MP4_INVALID_TRACK_ID;
    Track *t = NewTrack(h, "vide", "hvc1", timeScale, sampleDuration);
    if (t == nullptr)
        return MP4_INVALID_TRACK_ID;
    t->width = width, t->height = height;
    t->nalLengthSize = 4;
    return t->id;
}

void MP4AddH265VideoParameterSet(MP4FileHandle h, MP4TrackId id, const uint8_t *nal, uint16_t len)
{
    AddParamSet(h, id, nal, len, &MP4ParamSets::vps);
}

void MP4AddH265SequenceParameterSet(MP4FileHandle h, MP4TrackId id, const uint8_t *nal, uint16_t len)
{
    AddParamSet(h, id, nal, len, &MP4ParamSets::sps);
}

void MP4AddH265PictureParameterSet(MP4FileHandle h, MP4TrackId id, const uint8_t *nal, uint16_t len)
{
    AddParamSet(h, id, nal, len, &MP4ParamSets::pps);
}

// Store compares with >=, so a 0 for either limit writes each sample at once. New limits take
// effect with the next sample stored.
bool MP4SetWriteBatch(MP4FileHandle h, uint32_t maxBytes, uint32_t maxMs)
{
    if (h == nullptr || !h->writing)
        return false;
    h->batchBytes = maxBytes;
    h->batchMs = maxMs;
    return true;
}

// Copies the sample into the batch, so bytes is free again on return. True may mean that it is
// merely batched, not yet in the file.
bool MP4WriteSample(MP4FileHandle h, MP4TrackId trackId, const uint8_t *bytes, uint32_t numBytes, MP4Duration duration,
                    MP4Duration renderingOffset, bool isSyncSample)
{
    if (bytes == nullptr && numBytes > 0)
        return false;
    Track *t = Writable(h, trackId);
    if (t == nullptr || !SampleDuration(*t, &duration, renderingOffset))
        return false;
    // Done after the checks, so a refused sample takes no room in the buffer.
    size_t at = Append(h, kRecordSize + numBytes);
    if (numBytes > 0)
        memcpy(h->buf.get() + at + kRecordSize, bytes, numBytes);
    return Store(h, t, at, numBytes, duration, isSyncSample);
}

// Lets the caller fill the sample in place and save a copy. The pointer holds until the next call
// that adds to the buffer or flushes it. A handle has one reservation; a new one replaces the old,
// whose bytes are never written.
uint8_t *MP4ReserveSample(MP4FileHandle h, MP4TrackId trackId, uint32_t numBytes)
{
    if (Writable(h, trackId) == nullptr)
        return nullptr;
    h->reservedTrack = trackId;
    h->reservedAt = Append(h, kRecordSize + numBytes);
    h->reservedBytes = numBytes;
    return h->buf.get() + h->reservedAt + kRecordSize;
}

bool MP4WriteReservedSample(MP4FileHandle h, MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample)
{
    if (h == nullptr)
        return false;
    Track *t = Writable(h, h->reservedTrack);
    // Cleared before Store, so that a flush there doesn't carry the sample over as still pending.
    // A refused duration gives up the reservation as well.
    h->reservedTrack = MP4_INVALID_TRACK_ID;
    if (t == nullptr || !SampleDuration(*t, &duration, renderingOffset))
        return false;
    return Store(h, t, h->reservedAt, h->reservedBytes, duration, isSyncSample);
}

// Frees the handle whatever the result, so it can't be used again even after false. A reservation
// not yet written is lost.
bool MP4Close(MP4FileHandle h, uint32_t)
{
    if (h == nullptr)
        return false;
    bool ok = true;
    if (h->writing) {
        // Flush comes first because Finish puts the moov at end. Finish runs even if it fails, to
        // index the samples that were kept.
        ok = Flush(h);
        ok = Finish(h) && ok;
    }
    if (h->fd >= 0 && close(h->fd) != 0)
        ok = false;
    delete h;
    return ok;
}
