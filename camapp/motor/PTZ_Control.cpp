#include "PTZ_Control.h"

#include "app_log.h"

volatile unsigned ptz_cmd = PTZ_CMD_STOP;

// The motor layer is not part of this build yet: commands are stored and
// logged only.
int PTZ_Control_init()
{
    APP_LOG_INFO("PTZ control: no motor layer in this build");
    return 0;
}

int PTZ_SendCmd(unsigned cmd)
{
    ptz_cmd = cmd;
    APP_LOG_INFO("PTZ command %u: no motor layer in this build", cmd);
    return 0;
}
