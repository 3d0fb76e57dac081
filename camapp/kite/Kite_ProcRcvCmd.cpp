#include "Kite_ProcRcvCmd.h"

#include "app_log.h"

// No command handlers in this build yet: every command is logged and dropped.
int Kite_RunCmd(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    APP_LOG_INFO("remote command 0x%X (%d bytes) on channel %d: no handler in this build", command, length, avIndex);
    return -1;
}
