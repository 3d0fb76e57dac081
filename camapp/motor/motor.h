// Pan/tilt motor layer over the stepper driver at "/dev/motor": calibration,
// four controller handles with one table of operations, arbitration between
// handles by priority, the position kept across restarts in
// "/data/MotorPos.cfg", and the driver's limit events passed to registered
// callbacks. Handle 1 is the PTZ control's; a lower priority number wins.
//
// Every operation takes its handle first and returns -1 before the layer is
// initialised and enabled (no device: nothing ever moves); an arbitrated
// operation returns -2 when the owner check refuses it.
#pragma once
#include <cstdint>

// Driver requests (_IOW('M', n, int)).
#define MOTOR_IOC_STOP 0x80044d01u
#define MOTOR_IOC_RESET 0x80044d02u
#define MOTOR_IOC_MOVE 0x80044d03u
#define MOTOR_IOC_STATUS 0x80044d04u
#define MOTOR_IOC_SPEED 0x80044d05u
#define MOTOR_IOC_HOME 0x80044d06u
#define MOTOR_IOC_CRUISE 0x80044d07u
#define MOTOR_IOC_CRUISE_PARAM 0x80044d08u

// Limit event bits of the word read from the device.
enum MotorEvent : uint32_t {
    MOTOR_EVENT_X_MIN = 0x1,
    MOTOR_EVENT_X_MAX = 0x2,
    MOTOR_EVENT_Y_MIN = 0x4,
    MOTOR_EVENT_Y_MAX = 0x8,
};

constexpr int MOTOR_HANDLES = 4;
constexpr int MOTOR_CALLBACKS = 10;
#define MOTOR_POS_FILE "/data/MotorPos.cfg"

struct MotorStatus {
    int32_t x;
    int32_t y;
    int32_t busy; // non-zero while a move runs
    int32_t reserved[2];
};

struct MotorCtrlerPriv {
    int32_t id; // 0..3
    int32_t xSpeed;
    int32_t ySpeed;
    int32_t priority;
};

typedef void (*MotorEventCallback)(uint32_t events);

struct MotorCtrler;
typedef MotorCtrler *MotorHandle;

// The operation table, in slot order, followed by the handle's private record.
struct MotorCtrler {
    int (*motor_get_enable)(MotorHandle h);
    int (*motor_check_owner)(MotorHandle h);
    int (*motor_reset)(MotorHandle h, int resume);
    int (*motor_stop)(MotorHandle h);
    int (*motor_turn_left)(MotorHandle h);  // x to its maximum
    int (*motor_turn_right)(MotorHandle h); // x to 0
    int (*motor_tilt_min)(MotorHandle h);   // y to 0
    int (*motor_tilt_max)(MotorHandle h);   // y to its maximum
    int (*motor_left_tilt_min)(MotorHandle h);
    int (*motor_left_tilt_max)(MotorHandle h);
    int (*motor_right_tilt_min)(MotorHandle h);
    int (*motor_right_tilt_max)(MotorHandle h);
    int (*motor_go_home)(MotorHandle h);
    int (*motor_cruise)(MotorHandle h);
    int (*motor_cruise_param)(MotorHandle h, int a, int b, int c, int d);
    // Absolute move; waits until the motor arrived, was stopped or the time
    // (steps / 200 + 1) x 2 s ran out. *sec (when given) gets that time.
    int (*motor_set_preset_pos)(MotorHandle h, int x, int y, int *sec);
    int (*motor_set_speed)(MotorHandle h, int xSpeed, int ySpeed);
    int (*motor_get_speed)(MotorHandle h, int *xSpeed, int *ySpeed); // -5
    int (*motor_tilt_min_stop)(MotorHandle h);
    int (*motor_go_default_tilt)(MotorHandle h);
    int (*motor_get_pos)(MotorHandle h, int *x, int *y, int *maxX, int *maxY);
    int (*motor_move)(MotorHandle h, int xSign, int ySign);
    int (*motor_go_saved_pos)(MotorHandle h);
    int (*motor_set_direction)(MotorHandle h, int x, int y);
    int (*motor_set_mirror_flip)(MotorHandle h, int mirror, int flip);
    int (*motor_is_idle)(MotorHandle h);
    // 0 added (or already there), -3 for a null function, -4 when all
    // MOTOR_CALLBACKS entries are taken.
    int (*motor_register_callback)(MotorHandle h, MotorEventCallback cb);
    MotorCtrlerPriv *pCtrlerPriv;
};

// Handle 0..3. The first call opens the device and starts the event thread.
// nullptr for an index outside 0..3.
MotorHandle motor_get_handle(int index);
// Stores the travel, speeds, directions and mirror/flip for every handle and,
// unless a calibration is running, calibrates on a thread of its own (with
// the resume to the saved position when resume is set). 0; 0 without effect when the device could not be opened.
int motor_init(int enabled, int maxX, int maxY, int xSpeed, int ySpeed, int resetMode, int baseX, int baseY, int mirror,
               int flip, int resume);
// Waits for a running calibration, stops the event thread, closes the device
// and forgets everything.
void motor_release();
// The driver's status; -3 for a null pointer, else 0.
int jz_motor_get_status(MotorStatus *st, int reserved);
// Monotonic time in microseconds.
int64_t getTimeUs();
// The saved position (middle of the travel when outside it): 0, or -1 when
// the file cannot be opened.
int ReadMotorResetPos(int *x, int *y);
// 0 saved; -1 outside the travel, for handle 2 or when the file cannot be written.
int SaveMotorResetPos(int x, int y, const MotorCtrlerPriv *priv);
// "X=%d,Y=%d" text of the position file: 0 with the position when it lies in
// 0..max on both axes, else -1 with the middle of the travel.
int MotorPosParse(const char *text, int maxX, int maxY, int *x, int *y);
