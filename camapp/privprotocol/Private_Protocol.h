// The LAN UDP private protocol of the PC tool and NVRs (ports 32520, 32540, 32530).
#pragma once

// Starts the three protocol threads; the result carries no meaning.
int UDP_InitServer();
