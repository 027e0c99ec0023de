// Ctrl+C and closing the console window: a request to stop, taken by the main thread. POSIX:
// SIGINT, SIGTERM and SIGHUP; Windows: the console's Ctrl+C, Ctrl+Break and close events. A second
// request while the first is being carried out ends the process at once.
#pragma once

// Installs the handlers. Call before any other thread exists.
void install_stop_handlers();
// Blocks until a stop is requested.
void wait_for_stop_request();
