#include "Private_Protocol.h"

#include "app_log.h"

// The LAN protocol is not part of this build yet.
int UDP_InitServer()
{
    APP_LOG_INFO("LAN protocol threads: not in this build");
    return 0;
}
