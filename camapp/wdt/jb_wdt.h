// The older watchdog family: one process-wide descriptor of "/dev/watchdog"
// opened write-only. Only the signal handler of the start-up closes it.
#pragma once

int Wdt_Startup();
int Wdt_Enable();
int Wdt_Disable();
int Wdt_KeepAlive();
int Wdt_GetStatus();
int Wdt_GetTimeout();
int Wdt_SetTimeout(int seconds);
int Wdt_Reset();
int Wdt_Close();
