// Voice prompts on the speaker, and who holds the speaker: a prompt or
// talk-back (the remote app's or the LAN protocol's).
//
// The speaker is opened by the first holder and closed by the last one to
// let go. Talk-back holds it from its start command to its stop command: a
// prompt asked for meanwhile is skipped, and a prompt that was already
// playing when talk-back started leaves the speaker open when it ends.
#pragma once
#include "prompt_id.h"

// 1 speaker free, 0 in use (a prompt or talk-back holds it).
extern int g_SpeakerStatus;
int Orv_SetSpeakerMute(int status);
int Orv_GetSpeakerStatus();

// The talk-back paths that can hold the speaker.
enum SpeakerTalker {
    SPEAKER_TALK_APP = 1, // the remote app's talk-back
    SPEAKER_TALK_LAN = 2, // an NVR's talk-back over the LAN protocol
};
// Takes the speaker for talk-back (a second take by the same talker is one
// hold) and marks it in use; 0, or the open's error code (the hold stands
// either way, so the stop command always has one to release).
int Orv_SpeakerHold(SpeakerTalker who);
// Releases who's hold; the speaker closes and reads free when no prompt and
// no other talker uses it. 0, or the close's error code.
int Orv_SpeakerRelease(SpeakerTalker who);
// 1 while a prompt is being played: talk-back frames wait for its end
// instead of cutting into it at the decoder; else 0.
int Orv_PromptPlaying();

// The prompt file's path for the configured language (64 bytes at most);
// "" for an unknown code.
void Orv_PromptPath(unsigned prompt, char *path, int size);
// Plays one prompt and keeps the speaker for 1 s plus durationUs; a busy
// speaker (another prompt, talk-back) skips the prompt. 0.
int Orv_PlayAudioFile(unsigned prompt, int durationUs);
