// Unknown command-line arguments are ignored, as they always were; the start-up text names each
// with the known option it was probably meant to be.
#pragma once

#include <string>
#include <vector>

// One console line (ending in "\n") for each distinct argument that names no option:
// "WARNING: unknown option -isolaton=true (did you mean -isolation=true?)". The suggestion is left
// out when no option is close.
std::vector<std::string> unknown_option_lines(int argc, const char* const* argv);

// The edit distance (insertions, deletions, substitutions and swaps of neighbours), ignoring ASCII
// letter case.
size_t option_distance(const std::string& a, const std::string& b);
