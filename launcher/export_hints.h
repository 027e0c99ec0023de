// Start-up hints for game exports in the served folder that need an option their authors may not
// know: a Godot web export runs only cross-origin isolated, and a Unity build compressed with
// Brotli is refused over plain HTTP by browsers that take Brotli only from secure origins.
#pragma once

#include <string>
#include <vector>

struct export_hint_request {
    std::string root;           // the served folder
    bool isolation_given = false;  // -isolation= was on the command line, either way
    bool https = false;         // the server speaks HTTPS
};

// The console lines (each ending in "\n") for the exports found under the root; empty when none
// needs a hint. The search is bounded in depth and in folders, so a large folder of tiles costs a
// moment only.
std::vector<std::string> export_hint_lines(const export_hint_request& request);
