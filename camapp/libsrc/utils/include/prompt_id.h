// The voice prompt codes. The prompt player (VoicePrompt.h) plays them; the
// modules below it that ask for prompts (the fence engine) name them here and
// reach the player through what the program registers with them.
#pragma once

// 0..10 and 15 live in the language folder of the settings.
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
