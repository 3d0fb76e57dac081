// MP4 muxing layer of the SD-card recorder: turns the stream buffer's
// Annex-B access units and A-law frames into MP4 samples, and hands recorded
// video samples back as Annex-B for playback.
//
// Stored form (written here): H.264 'avc1' / H.265 'hvc1' samples of 4-byte
// length-prefixed NAL units; parameter sets equal to those of the sample entry
// are left out of the samples. Parameter sets and NAL units are taken from
// any Annex-B access unit (3- or 4-byte start codes, SEI and several slices).
// The video track's header (track header and sample entry) gives the picture
// size of the first key frame's SPS, cropping applied: the size the encoder
// made, which may differ from the one the caller was set to.
// Audio: one frame per sample, A-law at one byte per sample and channel;
// A-law silence where frames were lost.
//
// Forms read: the stored form above, and the forms of recordings made by
// earlier firmware: H.264 samples that are Annex-B as a whole, and H.265
// samples whose first NAL unit is length-prefixed and whose later ones keep
// their start codes. A sample (or the rest of one) that begins with a start
// code is taken as Annex-B.
#pragma once
#include <cstdint>
#include <vector>

#include "annexb.h"
#include "bmff.h"

struct Mp4MuxParam {
    const char *path;
    int width; // of the video track's header where its SPS cannot be read
    int height;
    int frameRate; // frames per second
    int zero[3];
    int videoType; // 2 H.264, 3 H.265, other: no video
    int audioSampleRate;
    int audioChannels;
    int audioType; // 0 G.711 A-law, 1 AAC
    // True UTC (seconds since 1970) at which the recording was made: the
    // file's creation time; 0 unknown.
    int64_t creationUtc = 0;
};

enum Mp4MuxVideoType { MP4MUX_VIDEO_H264 = 2, MP4MUX_VIDEO_H265 = 3 };

// 1970-01-01 00:00 UTC in the file's times (seconds since 1904-01-01 UTC).
constexpr uint64_t kMp4UnixEpoch = 2082844800;

struct Mp4MuxFrame {
    const uint8_t *data;
    int len;
    int key;     // video: 1 for a key frame
    uint64_t ts; // ms, from the stream buffer
};

// One open file, for writing or for reading.
struct Mp4MuxHandle {
    Mp4MuxParam param{};
    MP4FileHandle file = nullptr;
    MP4TrackId videoTrack = MP4_INVALID_TRACK_ID;
    MP4TrackId audioTrack = MP4_INVALID_TRACK_ID;
    // Writer: the parameter sets of the sample entry, the NAL units of the
    // frame at hand, and the video sample held back (reserved in the file's
    // write batch) until the next frame gives its duration.
    std::vector<std::vector<uint8_t>> paramSets;
    std::vector<AnnexBNal> nals;
    bool havePending = false;
    bool pendingKey = false;
    uint64_t pendingTs = 0;
    uint64_t nextTs = 0;       // ms: the frame after the file's last one, 0 unknown
    uint32_t lastDuration = 0; // 90 kHz ticks between the last two frames
    uint32_t videoSamples = 0, audioSamples = 0;
    // Where the next A-law frame is due (µs on the frames' clock), once one
    // was written.
    uint64_t audioEndUs = 0;
    // The first video frame's time (µs), once the video track exists: where
    // the first A-law frame is due.
    uint64_t videoStartUs = 0;
    bool failed = false;
    // Reader: start code + each parameter set of the sample entry, put before
    // every sync sample handed out.
    std::vector<uint8_t> prefix;
    bool prefixBuilt = false;
};

// Creates the file with its audio track; the video track follows from the
// first key frame that carries the parameter sets. Null for null parameters
// or when the file or the audio track cannot be made.
Mp4MuxHandle *MP4V2_MUX_CreateFile(const Mp4MuxParam *param);

// Results of the writers and of the close.
enum Mp4MuxResult { MP4MUX_OK = 0, MP4MUX_ERR_NULL = -1, MP4MUX_ERR_WRITE = -2 };

// Writes one video frame: MP4MUX_OK (also when the frame is dropped because
// no key frame with parameter sets has come yet, or the video type is not
// 2 or 3), MP4MUX_ERR_NULL, or MP4MUX_ERR_WRITE when the file could not take
// it (every later write fails too; close the file, which keeps what was
// written). A frame is stored when the next one arrives (its duration is the
// time to that frame, or the one before's after a gap of more than 10 s) or
// at close.
int MP4V2_MUX_WriteVideo(Mp4MuxHandle *h, const Mp4MuxFrame *frame);
// Writes one audio frame; results as for video. An A-law frame stamped
// later than the end of the one before by half a frame or more (frames the
// microphone lost) comes after as much silence as the gap holds, in frames
// of its length, so that the track keeps time with the video; a jump of more
// than 10 s is taken as the clock's and not filled. The first A-law frame
// of a file whose video began a whole frame or more before it comes after
// silence for the whole frames between (up to a minute): both tracks start
// at the file's start, the video's first frame.
int MP4V2_MUX_WriteAudio(Mp4MuxHandle *h, const Mp4MuxFrame *frame);
// Gives the time (ms) of the frame that follows the file's last one, in the
// next file: the held-back frame then lasts until it at close, instead of
// the time between the last two frames (frames dropped before a hand-over's
// key frame would leave a gap between the files that no sample covers); a
// time more than 10 s on is a gap no frame spans. A null handle (no file
// open) is ignored.
void MP4V2_MUX_SetNextFrameTs(Mp4MuxHandle *h, uint64_t ts);
// Stores the held-back frame, writes the index and closes; frees the handle.
// MP4MUX_OK, MP4MUX_ERR_NULL, or MP4MUX_ERR_WRITE when the file could not be
// finalised (it then ends on a whole sample and MP4Repair can index it).
int MP4V2_MUX_CloseFile(Mp4MuxHandle *h);

// Reads video sample sampleId (from 1) of a handle opened for reading, as an
// Annex-B access unit in a buffer allocated with malloc (*buf must be null;
// the caller frees it); a sync sample starts with the parameter sets of the
// sample entry. duration in microseconds, key 1 for a sync sample. Returns the
// byte count, 0 on failure (bad id, failed read, malformed sample), -1 for a
// null handle.
int MP4V2_MUX_ReadVideo(Mp4MuxHandle *h, uint8_t **buf, uint64_t *duration, uint8_t *key, uint32_t sampleId);

// One NAL unit of an Annex-B buffer (without start code and trailing zeros).
using Mp4MuxNal = AnnexBNal;
// Splits an Annex-B buffer into its NAL units; bytes before the first start
// code are ignored. Appends to out.
void Mp4Mux_SplitAnnexB(const uint8_t *data, uint32_t len, std::vector<Mp4MuxNal> *out);
