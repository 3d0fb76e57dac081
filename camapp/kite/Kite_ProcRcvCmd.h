// The remote-app command table: one handler per IO-control command code.
#pragma once
#include "kite_server.h"

// The command callback handed to Kite_SeverInit; its result is ignored.
int Kite_RunCmd(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
