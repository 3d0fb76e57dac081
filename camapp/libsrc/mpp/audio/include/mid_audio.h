// Microphone and speaker: 8 kHz mono capture with the sound-level (noise)
// flag, G.711 A-law encoding into the stream rings of the streams that carry
// audio, voice prompts and talk-back to the speaker.
#pragma once
#include <stdint.h>

#include "mi_audio.h"

struct VideoCfg;

#define AUDIO_FRAME_SAMPLES 320   // 40 ms at 8 kHz
#define AUDIO_TALK_FRAME_MAX 160  // bytes per MID_AUDIO_WriteFrame call
#define AUDIO_LAN_FRAME_MAX 1000  // bytes per WriteAudioData call

int Audio_Init(VideoCfg *video); // 0 or -1
void Audio_DeInit(void);

// Noise flag (1 while a sound at or above the threshold was heard within the
// hold time and sound detection is on); always 0.
int Get_BNoise(int *flag);
// Level of a 16-bit frame in dB (0..96) into *db; 0, or -1 for silence or
// null arguments.
int MAI_Smart_NOISE_DetGetResults(void *ignored, const AUDIO_FRAME_S *frame, uint32_t *db);

// Speaker. Results: 0 or the platform's error code.
int MID_AUDIO_Speaker_Open(void);
int MID_AUDIO_Speaker_Close(void);
int MID_AUDIO_Set_Volume(int volume);
// Plays a raw G.711 A-law file (a device path, under the sandbox root) to the
// open speaker; 0, or -1 when it cannot be read or a piece is not accepted.
int MID_AUDIO_PlayFile_Bydir(const char *path);
// One talk-back frame from the phone app, at most AUDIO_TALK_FRAME_MAX bytes; 0 or -1.
int MID_AUDIO_WriteFrame(const void *data, int len);
// One talk-back buffer from the LAN protocol, at most AUDIO_LAN_FRAME_MAX
// bytes, sent whole; 0 (also for an empty buffer), or -1.
int WriteAudioData(void *data, unsigned len);
int AO_WriteData(const void *data, int len);
int EI_AUDIO_AoUnbindAdec(AUDIO_DEV aoDev, AO_CHN aoChn, ADEC_CHN adecChn);
int EI_AO_Release(AUDIO_DEV aoDev, AO_CHN aoChn);
// Takes the speaker down: unlinks decoder and output, releases the output
// (EI_AO_Release) and destroys the decoder channel. 0, or the first failing
// step's platform error (logged; the steps after it are not taken).
int EI_Adec_Release(AUDIO_DEV aoDev, AO_CHN aoChn, ADEC_CHN adecChn);

// Microphone control.
int MID_AUDIO_MIC_Close(void);
int MID_AUDIO_MIC_Open(void);

// The noise rule, one frame at a time (the input thread's state).
struct NoiseState {
    int flag;
    uint64_t lastLoudMs;
};
#define NOISE_HOLD_MS 2000
void Audio_NoiseUpdate(NoiseState *state, uint32_t db, uint32_t threshold, int detectionOn, uint64_t nowMs);
