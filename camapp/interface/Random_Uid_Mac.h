// The device's random identity: a 20-character UID and a wired MAC address,
// generated once from the system's random source and kept in
// "/data/uid_mac/random_uid" and "/data/uid_mac/random_mac".
#pragma once
#include <cstddef>

constexpr int RANDOM_UID_LEN = 20;
constexpr int RANDOM_MAC_LEN = 17;

// Writes the stored UID (20 characters) and MAC (17 characters) into the
// outputs that are given, without a terminator (callers pass zeroed buffers).
// A value that is missing or malformed in its file is drawn anew and stored.
// Returns 0, or -1 when no valid pair could be had (outputs untouched).
int Setting_Random_Uid_Mac(char *uid, char *mac);

// Draws a new pair: uid gets 20 characters of [0-9A-Z], mac six upper-case
// hex pairs "XX:XX:XX:XX:XX:XX" of a unicast, locally administered address;
// both NUL-terminated (21 and 18 bytes). 1 done, 0 when the random source fails.
int Get_Uid_Mac_Random(char *uid, char *mac);

// Runs cmd with popen and puts the first line of its output (at most len - 1
// characters) into buf. Returns 0.
int Env_Read_Str(const char *cmd, char *buf, int len);

// True for a UID of exactly 20 characters of [0-9A-Z].
bool Uid_Text_Valid(const char *text);

// True for "XX:XX:XX:XX:XX:XX" (hex digits of either case, nothing after)
// naming a unicast address other than all zeros. Every MAC taken from
// settings must pass this before it reaches a command line.
bool Mac_Text_Valid(const char *text);
