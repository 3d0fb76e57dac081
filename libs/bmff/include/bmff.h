// Small ISO base media file (MP4) writer and reader for the camera's SD-card
// recordings. It offers the subset of the libmp4v2 call set that the MP4 layer
// makes, under the same names, plus MP4Repair for segments whose writer died,
// MP4GetSampleFileOffset for checks of a file's layout and
// MP4GetSpsPictureSize for the size a video track's header gives.
//
// Files written here:
//   ftyp | mdat (64-bit size) | moov
// Video tracks are 'avc1' with 'avcC' or 'hvc1' with 'hvcC' (parameter sets in
// the sample entry); audio is 'alaw' (or 'mp4a'). Samples are stored exactly
// as handed to MP4WriteSample: the caller gives length-prefixed NAL units.
// Every sample in mdat is preceded by a 20-byte journal record (track, size,
// duration, sync flag, checksum) that no sample table points at; a track's
// sample entry is journalled once before its first sample. A file whose
// writer never reached MP4Close therefore keeps everything needed to rebuild
// its index: MP4Repair does that up to the last whole sample (with batched
// writing, MP4SetWriteBatch, the last one of the last batch written).
//
// Reading takes any file with a moov: 32- or 64-bit chunk offsets, several
// samples per chunk, stss/ctts, the sample entries above plus 'avc3', 'hev1'
// and others (whose payload is then opaque). The parser bounds every count by
// the box and file sizes.
//
// Handles are not shared between threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct MP4File *MP4FileHandle;
typedef uint32_t MP4TrackId;
typedef uint32_t MP4SampleId;
typedef uint64_t MP4Timestamp;
typedef uint64_t MP4Duration;

#define MP4_INVALID_FILE_HANDLE ((MP4FileHandle) nullptr)
#define MP4_INVALID_TRACK_ID ((MP4TrackId)0)
#define MP4_INVALID_DURATION ((MP4Duration)-1)
#define MP4_VIDEO_TRACK_TYPE "vide"
#define MP4_AUDIO_TRACK_TYPE "soun"
#define MP4_MPEG4_AUDIO_TYPE 0x40

// ---- Writing ---------------------------------------------------------------
// Creates (truncates) the file and writes ftyp and the mdat header. flags are
// not used; addFtyp 0 leaves the ftyp out; addIods 1 adds an iods to the moov
// carrying the profile levels set below. Null when the file cannot be made.
MP4FileHandle MP4CreateEx(const char *fileName, uint32_t flags = 0, int addFtyp = 1, int addIods = 1);
// Movie timescale (default 90000). False on a read handle.
bool MP4SetTimeScale(MP4FileHandle h, uint32_t timeScale);
// When the presentation was made, in seconds since 1904-01-01 00:00 UTC as
// the format counts them: the creation time of the mvhd and of every track's
// tkhd and mdhd, whose modification time is then that plus the
// presentation's length in whole seconds (when its last sample was
// written). 0, the default, leaves both unknown (0). False on a read handle.
bool MP4SetCreationTime(MP4FileHandle h, uint64_t creation);
void MP4SetAudioProfileLevel(MP4FileHandle h, uint8_t level);
void MP4SetVideoProfileLevel(MP4FileHandle h, uint8_t level);

// 'alaw' track at timeScale (the sample rate), one channel unless set with
// MP4SetTrackIntegerProperty "mdia.minf.stbl.stsd.alaw.channels".
// sampleDuration applies to samples written with MP4_INVALID_DURATION.
MP4TrackId MP4AddALawAudioTrack(MP4FileHandle h, uint32_t timeScale, MP4Duration sampleDuration);
// 'mp4a' track with an esds of the given object type (no decoder config).
MP4TrackId MP4AddAudioTrack(MP4FileHandle h, uint32_t timeScale, MP4Duration sampleDuration,
                            uint8_t audioType = MP4_MPEG4_AUDIO_TYPE);
// Supports "mdia.minf.stbl.stsd.<alaw|mp4a>.channels" (1..8) before the
// track's first sample; false otherwise.
bool MP4SetTrackIntegerProperty(MP4FileHandle h, MP4TrackId trackId, const char *name, int64_t value);

// 'avc1' track; sampleLenFieldSizeMinusOne must be 3 (4-byte lengths).
MP4TrackId MP4AddH264VideoTrack(MP4FileHandle h, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t profile, uint8_t profileCompat, uint8_t level,
                                uint8_t sampleLenFieldSizeMinusOne);
// The size of the pictures an H.264 or H.265 SPS (NAL unit without start
// code) describes, as shown: its cropping (conformance window) applied.
// False when the SPS cannot be read that far, holds a value its syntax
// does not allow on the way, or gives no picture.
bool MP4GetSpsPictureSize(bool h265, const uint8_t *nal, size_t len, uint16_t *width, uint16_t *height);
// Parameter sets (NAL units without start code) for the sample entry; a set
// equal to one already stored is ignored. Only before the first sample.
void MP4AddH264SequenceParameterSet(MP4FileHandle h, MP4TrackId trackId, const uint8_t *nal, uint16_t len);
void MP4AddH264PictureParameterSet(MP4FileHandle h, MP4TrackId trackId, const uint8_t *nal, uint16_t len);
// 'hvc1' track; the profile fields of the hvcC come from the SPS, the three
// middle arguments are not used.
MP4TrackId MP4AddH265VideoTrack(MP4FileHandle h, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t unused1, uint8_t unused2, uint8_t unused3,
                                uint8_t sampleLenFieldSizeMinusOne);
void MP4AddH265VideoParameterSet(MP4FileHandle h, MP4TrackId trackId, const uint8_t *nal, uint16_t len);
void MP4AddH265SequenceParameterSet(MP4FileHandle h, MP4TrackId trackId, const uint8_t *nal, uint16_t len);
void MP4AddH265PictureParameterSet(MP4FileHandle h, MP4TrackId trackId, const uint8_t *nal, uint16_t len);

// Appends one sample. duration in the track's timescale (MP4_INVALID_DURATION:
// the track's fixed duration). renderingOffset must be 0. False when the
// write fails: the file is cut back to its last whole sample and every later
// write fails too; MP4Close still indexes what was written. A video track's
// first sample also fails while the track lacks its parameter sets.
bool MP4WriteSample(MP4FileHandle h, MP4TrackId trackId, const uint8_t *bytes, uint32_t numBytes,
                    MP4Duration duration = MP4_INVALID_DURATION, MP4Duration renderingOffset = 0,
                    bool isSyncSample = true);

// Samples written from here on collect in memory and reach the file in one
// write once they hold maxBytes or span maxMs of one track's time, and at
// MP4Close (a 0 limit: every sample at once, the default). What is collected
// is not in the file yet: a kill loses it, and so does a failed write, which
// cuts the file back to its last whole sample (the false of MP4WriteSample
// then comes for the sample that filled the batch). False on a read handle.
bool MP4SetWriteBatch(MP4FileHandle h, uint32_t maxBytes, uint32_t maxMs);

// Room for the track's next sample of numBytes, for the caller to fill in
// place and store with MP4WriteReservedSample: a sample whose duration is
// known only later is then built where it is written from. Samples written
// in between go before it in the file. The pointer is valid until the next
// call on the handle; a new reservation replaces one not stored. Null where
// MP4WriteSample would fail before writing (bad handle or track, a video
// track without its parameter sets).
uint8_t *MP4ReserveSample(MP4FileHandle h, MP4TrackId trackId, uint32_t numBytes);
// Stores the reserved sample; arguments and result as for MP4WriteSample
// (false also without a reservation).
bool MP4WriteReservedSample(MP4FileHandle h, MP4Duration duration = MP4_INVALID_DURATION,
                            MP4Duration renderingOffset = 0, bool isSyncSample = true);

// Writing handle: writes the moov behind the samples, sets the mdat size,
// syncs the file to its medium and closes it. True when all of that worked;
// on false the file still ends on a whole journal record (MP4Repair can index
// it later). Reading handle: closes. Frees the handle in every case.
bool MP4Close(MP4FileHandle h, uint32_t flags = 0);

// Rebuilds the index of a file written here whose writer stopped before
// MP4Close: keeps every whole journalled sample, cuts the rest, writes the
// moov with the creation time given (as MP4SetCreationTime). Returns the
// number of samples kept (a file that already has a moov is left alone, its
// times too, and reports its sample count), or -1 when the file cannot be
// opened or was not written by this writer.
long MP4Repair(const char *fileName, uint64_t creation = 0);

// ---- Reading ---------------------------------------------------------------
// Opens a file that has a moov; null otherwise (also for malformed indexes).
MP4FileHandle MP4Read(const char *fileName);

// type null counts every track; else only tracks of that handler type.
uint32_t MP4GetNumberOfTracks(MP4FileHandle h, const char *type = nullptr, uint8_t subType = 0);
// Id of the index-th track (of the type, when given); MP4_INVALID_TRACK_ID
// when there is none.
MP4TrackId MP4FindTrackId(MP4FileHandle h, uint16_t index, const char *type = nullptr, uint8_t subType = 0);
// Handler type ("vide", "soun", ...) and sample-entry name ("avc1", "hvc1",
// "alaw", ...); null for an unknown track. Valid while the handle is open.
const char *MP4GetTrackType(MP4FileHandle h, MP4TrackId trackId);
const char *MP4GetTrackMediaDataName(MP4FileHandle h, MP4TrackId trackId);

uint32_t MP4GetTrackNumberOfSamples(MP4FileHandle h, MP4TrackId trackId);
uint32_t MP4GetTrackTimeScale(MP4FileHandle h, MP4TrackId trackId);
// Sum of the sample durations in the track's timescale.
MP4Duration MP4GetTrackDuration(MP4FileHandle h, MP4TrackId trackId);
// Samples per second over the track's duration; 0 without samples.
double MP4GetTrackVideoFrameRate(MP4FileHandle h, MP4TrackId trackId);
uint16_t MP4GetTrackVideoWidth(MP4FileHandle h, MP4TrackId trackId);
uint16_t MP4GetTrackVideoHeight(MP4FileHandle h, MP4TrackId trackId);
uint16_t MP4GetTrackAudioChannels(MP4FileHandle h, MP4TrackId trackId);
// Bytes of the NAL length fields of an avcC/hvcC track (1, 2 or 4); 0 otherwise.
uint32_t MP4GetTrackNalLengthSize(MP4FileHandle h, MP4TrackId trackId);

// Reads sample sampleId (1-based). With *ppBytes null a buffer is allocated
// with malloc (the caller frees it); else *ppBytes must hold *pNumBytes bytes
// and a bigger sample fails. Any of the other outputs may be null; times are
// in the track's timescale. False for an unknown id or a failed read.
bool MP4ReadSample(MP4FileHandle h, MP4TrackId trackId, MP4SampleId sampleId, uint8_t **ppBytes, uint32_t *pNumBytes,
                   MP4Timestamp *pStartTime = nullptr, MP4Duration *pDuration = nullptr,
                   MP4Duration *pRenderingOffset = nullptr, bool *pIsSyncSample = nullptr);

// Where sample sampleId (1-based) lies in the file (byte offset): the order
// of the tracks' samples in the file; 0 for an unknown sample.
uint64_t MP4GetSampleFileOffset(MP4FileHandle h, MP4TrackId trackId, MP4SampleId sampleId);

// Parameter sets of a video track's sample entry, in their stored order. For
// an H.264 track vps stays empty.
struct MP4ParamSets {
    std::vector<std::vector<uint8_t>> vps, sps, pps;
};
bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle h, MP4TrackId trackId, MP4ParamSets *out);
bool MP4GetTrackH265SeqPictHeaders(MP4FileHandle h, MP4TrackId trackId, MP4ParamSets *out);
