// File utilities of the recorder's storage: day folder names, paths that
// exist, folders made with their parents, files and folder trees removed,
// the oldest day and hour folders, the "HHMMSS-DDDD-T.ext" names of stored
// recordings and their type letters, and a ring of stored files. Paths are given as the process opens them; nothing
// here runs a shell.
#pragma once
#include <ctime>
#include <string>

// Epoch seconds to the local calendar time; false when it cannot be
// converted.
bool Second2time(time_t seconds, struct tm *out);
// The day folder name of a local time, "%4d%2d%2d" (fields padded with
// blanks, as the folders were always named): "2026 1 5" for 5 January 2026.
std::string TFFILE_GetDayDir(time_t seconds);
// 1 when path exists, 0 when not (and for null, logged).
int TFFILE_HasFile(const char *path);
// Seconds since local midnight of now (0..86399).
int TFFILE_GetLocaltime();
// Unlinks a file that exists: 1 removed, 0 absent (or not removable, or a
// folder).
int TFFILE_RemoveFile(const char *path);
// Removes a folder with everything below it (links are removed, not
// followed): 1 removed, 0 when path is no folder or something stayed.
int TFFILE_RemoveDir(const char *path);
// Reads a 17-character name "HHMMSS-DDDD-T.ext" (start, duration in
// seconds, type letter, a 3-letter extension): 0 with the start as seconds
// of the day, the duration and the type; -1 for any other name (nothing
// written).
int TFFILE_PareFileName(const char *name, int *startSec, int *duration, char *type);
// Makes path and every missing parent (mode 0777 less the umask): 0 when
// the folder is there, -1 otherwise.
int TFFILE_MakeDir(const char *path);
// The oldest day folder of root and the oldest hour folder in it, by name:
// 0 with both, -2 with the day but no hour folder in it (*hour empty), -1
// when root holds no folder or cannot be read.
int TFFILE_GetOldDir(const char *root, std::string *day, std::string *hour);
// Removes up to count regular files of dir in name order, then dir itself
// when it is left empty, and syncs: the number of files removed, -1 when dir
// cannot be read.
int TFFILE_RemoveOldfile(const char *dir, int count);

// The record-type bit that names a recording with these type bits, alarm
// kinds first: 8, 4 or 2 when set (in that order), else bit 0 (1 or 0).
int Tfcard_CheckRecType(int bits);
// The type letter of these bits, by Tfcard_CheckRecType: "R" (8), "A" (4),
// "M" (2), "T" (1) or "U" (0).
const char *Tfcard_GetRecType(int bits);

// A ring of stored files, five slots of (file, clip id), each write taking
// the next slot. TsFileStore_Init empties the ring (removing nothing); clip
// folders are "<clipRoot>/<clip id>".
constexpr int TS_FILE_STORE_SLOTS = 5;
void TsFileStore_Init(const char *clipRoot);
// Stores path, a file of clip clipId, in the next slot. A file that slot
// held is removed first, and with it its clip's folder when that clip is an
// older one (a lower id than clipId). 0, or -1 (logged "Ts file store
// error! ") for a null or empty path or before TsFileStore_Init: nothing
// changes.
int FileStore_Write(const char *path, int clipId);
