// Voice prompts on the speaker, and the speaker's busy flag shared with
// talk-back.
#pragma once

// Prompt codes; 0..10 and 15 live in the language folder of the settings.
enum PromptId {
    PROMPT_AP_START = 0,
    PROMPT_CABLE_CONNECTED = 1,
    PROMPT_READY = 2,
    PROMPT_RESET_WAIT = 3,
    PROMPT_WIFI_RECEIVED = 4,
    PROMPT_WIFI_FAILED = 5,
    PROMPT_WIFI_CONNECTED = 6,
    PROMPT_WIFI_WAIT = 7,
    PROMPT_ALARM_1 = 8,
    PROMPT_ALARM_2 = 9,
    PROMPT_ALARM_3 = 10,
    PROMPT_ENTER = 11,
    PROMPT_LEAVE = 12,
    PROMPT_SUCCESS = 13,
    PROMPT_FAILED = 14,
    PROMPT_SWITCH_OK = 15,
    PROMPT_FENCE_ENTER = 16,
    PROMPT_FENCE_LEAVE = 17,
    PROMPT_FENCE_LINGER = 18,
};

// 1 speaker free, 0 in use.
extern int g_SpeakerStatus;
int Orv_SetSpeakerMute(int status);
int Orv_GetSpeakerStatus();

// The prompt file's path for the configured language (64 bytes at most);
// "" for an unknown code.
void Orv_PromptPath(unsigned prompt, char *path, int size);
// Plays one prompt and keeps the speaker for 1 s plus durationUs; a busy
// speaker drops the prompt. 0.
int Orv_PlayAudioFile(unsigned prompt, int durationUs);
