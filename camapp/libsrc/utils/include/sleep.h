// Pauses of the polling loops. A signal does not cut them short: the whole
// pause is slept.
#pragma once

// Sleeps ms milliseconds (nothing for 0 or less).
void MsSleep(int ms);

// Sleeps us microseconds (nothing for 0 or less).
void UsSleep(long us);
