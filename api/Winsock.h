#pragma once
// Windows Sockets start-up, done once while the library loads.

// Starts Windows Sockets asking for major.minor; 1 when version 2.2 is
// granted, else 0 after a message box. Never shut down again.
int InitWinsock(int major, int minor);
