// File chores of the muxer benchmarks, which time our recorders' writers
// against libavformat's muxers on the same frames: our writers make each
// finished file durable (the card may be pulled), so the peer's file gets
// the same step, and each run starts without the previous run's file.
#pragma once
#include <string>

// Writes the file's data to the disk (fdatasync); false when the file cannot
// be opened or synced.
bool SyncFileData(const std::string &path);

// Removes the file if it is there, so that a run's timing never includes
// truncating or freeing what an earlier run wrote.
void RemoveOldOutput(const std::string &path);
