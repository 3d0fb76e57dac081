// Pan/tilt control: the PTZ monitor thread and the command entry.
#pragma once

// PtzCommand codes used by the start-up resume
enum PtzCommand : unsigned {
    PTZ_CMD_STOP = 0,
    PTZ_CMD_TOUR_PRESETS = 11,
    PTZ_CMD_PATROL_LIMITS = 12,
    PTZ_CMD_GO_SAVED_POSITION = 15,
};

// The last command given, run by the monitor thread.
extern volatile unsigned ptz_cmd;

// Starts the detached PTZ monitor thread; 0, or -1 when it cannot start.
int PTZ_Control_init();
// Stores and runs one pan/tilt command; 0.
int PTZ_SendCmd(unsigned cmd);
