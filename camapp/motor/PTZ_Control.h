// Pan/tilt control: turns commands from the app, the LAN tool, auto-tracking
// and the start-up resume into motor operations on handle 1 of the motor
// layer. Four presets and a saved position live in the system settings
// ("PTZInfo"); the patrol between the pan limits and the tour through the
// enabled presets run on the monitor thread, as do the moves to stored
// positions, so no command entry waits for the motor.
#pragma once
#include <atomic>
#include <cstdint>

#include "motor.h"

// PtzCommand: the codes of PTZ_SendCmd and of ptz_cmd.
enum PtzCommand : int {
    PTZ_CMD_IDLE = -1,
    PTZ_CMD_STOP = 0,
    PTZ_CMD_TILT_MIN = 1, // y to 0
    PTZ_CMD_TILT_MAX = 2, // y to its maximum
    PTZ_CMD_PAN_MAX = 3,  // x to its maximum
    PTZ_CMD_PAN_MIN = 4,  // x to 0
    PTZ_CMD_SET_PRESET1 = 5,
    PTZ_CMD_SET_PRESET2 = 6,
    PTZ_CMD_GO_PRESET1 = 7,
    PTZ_CMD_GO_PRESET2 = 8,
    PTZ_CMD_TOUR_PRESET = 11,
    PTZ_CMD_PATROL_LIMITS = 12,
    PTZ_CMD_GO_SAVED_POSITION = 15,
    PTZ_CMD_GO_POINT = 16, // a point of PTZ_Control, run by the monitor
};

// PTZ_Control request codes besides the commands above.
enum PtzRequest : uint8_t {
    PTZ_REQ_SET_POINT = 15, // store point 1..4 with its enable flag
    PTZ_REQ_GO_POINT = 16,  // go to point 1..4
};

// The last command given (-1 idle); the monitor thread runs the long ones.
extern std::atomic<int> ptz_cmd;
// Handle 1 of the motor layer once the monitor has started.
extern std::atomic<MotorHandle> motorHandl;
// 1 while manual control has paused human auto-tracking.
extern std::atomic<uint8_t> humanstatus;

// Starts the monitor thread (once: a running monitor is kept); 0, or -1 when
// it cannot start. The monitor opens handle 1 of the motor layer.
int PTZ_Control_init();
// Stops the monitor: ends its patrol or tour, stops the head and returns once
// the thread has ended (a move it began just before the stop ends on
// arrival). The motor layer stays open. Not concurrently with PTZ_Control_init.
void PTZ_Control_exit();
// Stores and runs one command: stops and end-of-travel moves at once, moves
// to stored positions and the patrol and tour on the monitor. 0.
int PTZ_SendCmd(unsigned cmd);
// Remote entry: request {command, point, enable}; the first byte is rewritten
// with the command as run (protocol directions swapped, Mirror applied). 0.
int PTZ_Control(uint8_t *request);
// Commands 1..4 remapped for the picture's Mirror setting.
unsigned PTZ_Mirror_Remap(unsigned cmd);

// The current position as the saved position: 0 saved, -1 when the
// settings could not be written (the saved position then stays as the file
// holds it).
int motor_record();
// The current position as preset 1..4, saved; 0.
int motor_preset1();
int motor_preset2();
int motor_preset3();
int motor_preset4();
int PTZ_Control_Set_Point(unsigned point);
// The enable flag of preset 1..4 (kept in memory until the next save); 0.
int PTZ_Control_Set_Point_Enble(unsigned point, int enable);
// Absolute move to preset 1..4, waiting for arrival; 0.
int PTZ_Control_Go_Point(unsigned point);

int PTZ_Control_human(int cmd);
int PTZ_SendCmd_human(int cmd);
int set_speed(int xSpeed, int ySpeed);

// The two activities; each returns when ptz_cmd no longer asks for it.
void motor_patrolmax();
void motor_patrol12();
