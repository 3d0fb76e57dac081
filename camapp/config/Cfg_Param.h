// The five settings files at once: every record and its load/save functions.
#pragma once
#include "Cfg_Alarm.h"
#include "Cfg_Deviceinfo.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"

// Loads (repairing ranges, missing keys and sections) and rewrites all five
// settings files and the motion grid: device, alarm, system, network, video,
// after removing what writes cut short left (CfgRemoveLeftovers).
// 0 when every file was written, -1 otherwise.
int Cfg_LoadAndSaveAll();
