// The alarm module: the alarm event loop, siren and light, white-light
// timer, counting-line schedule, human auto-tracking and the cloud command
// thread.
#pragma once
#include <cstdint>

// 1 while the alarm light logic drives the white and IR lights.
extern uint8_t IRstatue;
// 1 while the alarm light threads keep the white light on.
extern uint8_t light_open;

// Starts the alarm threads and the cloud command thread; the last detach result.
int Alarm_Check_SoundLight_Init();
// The alarm event word of the last cycle (AlarmEventMask bits).
int Orv_GetAlarmStatus();
// 1 pauses the siren-and-light and schedule threads, 0 resumes; returns 0.
int ALARM_SetIStopAlarmState(int state);
int ALARM_GetIStopAlarmState();
// Asks the alarm thread to upload the log at its next logged-in pass; returns flag.
int Orv_SetPutLogToSer(int flag);
// The event thread's side of those words: stores the event word; takes the
// log-upload request (1 once per request).
void Alarm_SetEventWord(int word);
int Alarm_TakePutLogRequest();

// The alarm event bits: the video settings' motion Type and the event word.
enum AlarmEventMask : uint32_t {
    ALARM_EV_MOTION = 0x001,
    ALARM_EV_HUMAN = 0x002,
    ALARM_EV_VEHICLE = 0x004,
    ALARM_EV_FACE = 0x008,
    ALARM_EV_HAND = 0x010,
    ALARM_EV_SOUND = 0x020,
    ALARM_EV_INTRUDE = 0x040,
    ALARM_EV_LEAVE = 0x080,
    ALARM_EV_LINGER = 0x100,
    ALARM_EV_UNMAN = 0x200,
    ALARM_EV_COUNT = 0x400,
};

// What the alarm threads call outside the module. The defaults are the
// program's own functions; tests put their own in (sleepMs and now included,
// so a test runs the loops' steps without waiting).
struct AlarmDeps {
    int (*getMotion)(int *);
    int (*getSmd)(int *);
    int (*getPnv)(int *);
    int (*getFace)(int *);
    int (*getNoise)(int *);
    int (*getIntrude)(int *);
    int (*getLeave)(int *);
    int (*getLinger)(int *);
    int (*getUnman)(int *);
    int (*getAbout)(int *);
    int (*getCustom)(int *);
    int (*startRecord)();
    int (*clipStart)(int seconds, const void *jpeg, int length);
    int (*snapshot)(int slot);
    int (*loginInfo)(unsigned *flags);
    int (*shadowUpdate)(int flag);
    int (*alarmPush)(int event, int pictures, long eventTime);
    int (*aiPush)(); // takes the pictures and posts them to the AI address
    int (*setPin)(unsigned pin, int value);
    int (*getPin)(unsigned pin, int *value);
    int (*playPrompt)(unsigned prompt, int extraUs);
    int (*ptz)(unsigned cmd);
    void (*sleepMs)(int ms);
    long (*now)();
};
AlarmDeps Alarm_Deps();
void Alarm_SetDeps(const AlarmDeps &deps);

// The event thread "Alarm check" (never returns).
void *Orv_AlarmCheck(void *);
// 1 until the first logged-in cycle has updated the device shadow.
extern uint8_t push_devic_information;
// State the event thread keeps between cycles.
struct AlarmCheckState {
    int pushed = 0;     // a push for the current event was made; the hold-off runs
    int lastPushed = 0; // the word of the last three-picture push
    long eventTime = 0; // epoch seconds of the current push decision
};
// The event word from the flags enabled in the motion Type (a flag counts
// only when it reads exactly 1).
int Alarm_PollEventWord();
// One cycle of the event thread after its 50 ms pause.
void Alarm_CheckCycle(AlarmCheckState *s);
// A hand push: event code 58 with one picture (snapshot slot 1 after its
// second), at most three attempts 20 ms apart, then 10 s of rest. 0.
int Hand_Push();
// The log-upload base addresses by language (0 Chinese, 1 English, else "").
const char *Alarm_LogBase(unsigned language);

// Actuator threads: "Alarm_SoundLight_Thread", "White_Light__Thread",
// "Alarm_Custom__Thread", "Alarm_Human_Thread" (never return). The siren,
// counting-line and tracking threads begin 30 s after they start, or after
// CAMAPP_ALARM_START_DELAY_MS milliseconds of the environment (1000..30000),
// which tests set to reach those threads sooner. The counting-line thread logs
// "counting line: counting on" or "... off" at its first look at the schedule
// and whenever that changes.
void *Alarm_SoundLight_Thread(void *);
void *White_Light_Thread(void *);
void *Alarm_Custom_Thread(void *);
void *Alarm_Human_Thread(void *);
// One pass of the light choice and the alarm action for a night mode; 0.
int Night_Vision_Mode(int mode);
// The manual siren: one flash cycle, the 30th ends it; cycles is the count so far.
void Alarm_ManualSirenCycle(int *cycles);
// White-light timer step (once a second); counter is the seconds of light.
void White_Light_Step(int *counter);
// 1 when the counting-line schedule window is open now (local day and time).
int Alarm_CustomWindowOpen();
// Auto-tracking step (every 50 ms); state survives between steps.
struct HumanTrackState {
    int lastX = -1;
    int lastY = -1;
    int absent = 0;
};
void Alarm_HumanStep(HumanTrackState *s);
// The side of the counting line (CustomCfg Start to End) a point lies on: a
// vertical line splits left (-1) from right (1), a horizontal one above (-1)
// from below (1), any other the two sides of the line through both points;
// 0 on the line.
struct CustomCfg;
int Alarm_CustomLineSide(const CustomCfg &line, int x, int y);
// The counting-line voice: unless the manual siren is on, while a human is
// present, watches the tracked centre (CustomX, CustomY) for at most 15
// checks 300 ms apart; at its first crossing of the line plays the enter
// prompt when it came from side -1, the leave prompt from side 1 (Direction
// 1 swaps them), for 1 s, and ends. 0.
int Custom_Alarm();
// The day of the week of the local date: 1 Monday .. 6 Saturday, 0 Sunday.
int GET_Time_Week();
// The IR light's state (GPIO line 9); 0 when it cannot be read.
int GPIO_GetIRLightState();

// The network state the cloud command session reads (2 = no network); set by
// the start-up code. Null until then (the session then always tries).
void Alarm_SetNetworkStatusFn(int (*fn)());
int (*Alarm_GetNetworkStatusFn())();
