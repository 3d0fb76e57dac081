// Host side of the command executor: where the stand-ins for the system
// tools live. Linking this library puts that folder first in PATH when the
// process starts, so every shell the process starts reaches stand-ins, never
// the machine's own tools.
#pragma once
#include <string>

// $CAMAPP_STANDINS when set, else the build's bin/standins.
std::string HostStandinsDir();
