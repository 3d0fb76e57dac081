// NTP time: the thread that keeps the clock in step with the time servers.
#pragma once

// Starts the detached NTP thread; 0.
int SyncTime_Init();
