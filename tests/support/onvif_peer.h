// The program's side and the client's side of the ONVIF kit, for the kit's
// tests, its fuzz harness and its benchmark: the steps a program registers
// (as few as the service needs), the message loop a program runs, and a
// client's connection, request and read. No GoogleTest here: the benchmark
// and the fuzz harness link it too.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "onvif_kit.h"

// The clock of StubOnvifSteps: 2026-12-13 03:00:00 UTC, offset 0, no zone
// text. Fixed, so that a fuzz input replays the same way whenever it runs.
constexpr time_t kStubOnvifUtc = 1797130800;

// Steps that accept everything: the task is OnvifMessageLoop, no UUID is
// stored (a new one is made and "saved"), configure keeps the loaded
// configuration, the clock is kStubOnvifUtc, setting the time or the
// imaging succeeds, OSD and event texts are empty, there is no snapshot
// (-1) and no handler. Callers override members before onvif_kit_set_steps,
// which takes them all.
OnvifKitSteps StubOnvifSteps();

// The service's message loop as the program runs it: each request answered
// and its client freed, released clients freed, until the stop message, which
// marks the service stopped. Returns 0 then. seen(type) hears of each
// message before it is handled.
int OnvifMessageLoop();
int OnvifMessageLoop(const std::function<void(int)> &seen);

// A TCP connection from the IPv4 address `from` (any port) to to:port, its
// receive buffer set to receiveBuffer bytes first when that is above 0.
// Blocking once made; -1 when it cannot be bound or is not made within 5 s.
int ConnectFrom(const std::string &from, int port, const std::string &to = "127.0.0.1", int receiveBuffer = 0);

// What fd receives until the peer closes (or resets) it or waitMs pass,
// counted on the steady clock from the call; fd is left open.
std::string ReadUntilClosed(int fd, int waitMs);

// A whole HTTP POST of GetSystemDateAndTime to the device service, which
// needs no login.
std::string TimeRequest();
