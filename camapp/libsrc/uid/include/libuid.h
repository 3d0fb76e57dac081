// Device registration with the maker's cloud: region discovery, UID attach
// and detach.
#pragma once

// Starts the detached registration thread "Start Send Cret"; 0.
int start_task_send_cret();
// Posts the UID-detach request; 1 when it succeeded, else 0.
int Dev_Clean_Uid();
