// Voice prompts on the speaker, and who holds the speaker: a prompt or
// talk-back (each remote-app viewer's, the LAN protocol's).
//
// The speaker is opened by the first holder and closed by the last one to
// let go. Each talker holds it for as long as it talks (a viewer's talk-back
// receive thread from its start to its end, however it ends): a prompt asked
// for meanwhile is skipped, and a prompt that was already playing when
// talk-back started leaves the speaker open when it ends.
#pragma once
#include <atomic>

#include "prompt_id.h"

// 1 speaker free, 0 in use (a prompt or talk-back holds it); read by any
// thread.
extern std::atomic<int> g_SpeakerStatus;
int Orv_SetSpeakerMute(int status);
int Orv_GetSpeakerStatus();

// Takes one talker's hold on the speaker (holds are counted: one per
// talker) and marks it in use; the first hold also pauses the alarm siren and
// light and the sound detection, which the talker's voice would set off. 0,
// or the open's error code (the hold stands either way, so the talker always
// has one to release).
int Orv_SpeakerHold();
// Releases one hold (nothing when none is held); once the last is gone the
// alarm sounds and the sound detection resume, and the speaker closes and
// reads free unless a prompt plays. 0, or the close's error code.
int Orv_SpeakerRelease();
// 1 while a prompt is being played: talk-back frames wait for its end
// instead of cutting into it at the decoder; else 0.
int Orv_PromptPlaying();

// The prompt file's path for the configured language (64 bytes at most);
// "" for an unknown code.
void Orv_PromptPath(unsigned prompt, char *path, int size);
// Plays one prompt and keeps the speaker for 1 s plus durationUs; a busy
// speaker (another prompt, talk-back) skips the prompt. 0.
int Orv_PlayAudioFile(unsigned prompt, int durationUs);
