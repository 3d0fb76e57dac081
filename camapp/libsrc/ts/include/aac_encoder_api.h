// Audio transcoder to AAC: G.711 A-law or u-law or G.726 frames in, ADTS
// frames of MPEG-2 AAC Low Complexity out (the cloud clips' audio).
//
// Input is gathered in a FIFO and decoded in chunks of 160 code bytes; the
// PCM is encoded once more than one AAC frame's worth (1024 samples per
// channel) has gathered, and the encoder holds one frame of its own, so the
// first calls return nothing. Each call returns zero or more whole ADTS
// frames, back to back.
#pragma once
#include <cstdint>

class G7ToAac;

// codecAndChannels: codec in the low byte (0 G.711 u-law, 1 A-law, 3 G.726,
// any other value A-law), channels (1 or 2) in the high byte: 257 is A-law
// mono. bitsPerSample must be 16. g726Rate, for G.726 only: 2, 3, 4, 5 for
// 16, 24, 32, 40 kbit/s, any other value 16 kbit/s; G.726 codes are packed
// most significant bit first, continuously across bytes and calls.
// A new transcoder, or null when its decoder or encoder cannot be set up.
G7ToAac *Easy_AACEncoder_Init(uint16_t codecAndChannels, int sampleRate, int bitsPerSample, int g726Rate);

// Transcodes len bytes into out, which must hold every AAC frame the input
// can complete. Returns the AAC bytes written (also in *outLen; 0 when no
// frame was ready), -1 for a null transcoder or a decode or encode error.
int Easy_AACEncoder_Encode(G7ToAac *h, const uint8_t *in, int len, uint8_t *out, int *outLen);

// As Easy_AACEncoder_Encode with out's capacity: never writes past cap;
// input whose PCM would complete a frame without room for it stays queued
// for the next call. inPtsMs is the time of the input's first sample (ms);
// *outPtsMs (when given) gets the time of the first sample of the first AAC
// frame written (frames that follow it are 1024 samples apart), or -1 when
// nothing was written. Output times count samples from the first input time:
// input times that jitter around that line are not followed; one more than
// 250 ms off it (lost input) starts the line anew.
int Easy_AACEncoder_EncodeEx(G7ToAac *h, const uint8_t *in, int len, int64_t inPtsMs, uint8_t *out, int cap,
                             int *outLen, int64_t *outPtsMs);

void Easy_AACEncoder_Release(G7ToAac *h);

// The clip recorder's transcoder: A-law, mono, 8000 Hz, 16-bit.
G7ToAac *Orv_EasyG711ToAcc_Init();
// 0; *outLen is the AAC byte count, 0 when nothing came out or on error.
int Orv_EasyG711ToAcc(G7ToAac *h, const uint8_t *in, int len, uint8_t *out, int *outLen);

// Self-test, once per process (later calls return 0 at once): transcodes
// /app/input.g711a (A-law) into /app/Easyg711.aac under the root, reading
// 500 bytes at a time, and prints its steps and the seconds taken. 0, or -1
// when a file cannot be opened (or the transcoder set up).
int TestG711ToAAC_standard();

// The encoder's settings, fixed for every transcoder.
constexpr int kAacBitsPerSample = 4; // bit rate: 32 kbit/s per channel at 8 kHz
constexpr int kAacFrameSamples = 1024;
constexpr int kAdtsHeaderSize = 7;
