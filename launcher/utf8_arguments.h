// The program's arguments as UTF-8, the form every path and text of the engine takes.
#pragma once

#include <string>
#include <vector>

// Windows hands main() its arguments in the ANSI code page, where names outside it are lost; there
// they are read again from the wide command line. Elsewhere argv is taken as it is.
class utf8_arguments {
public:
    utf8_arguments(int argc, char** argv);
    int count() const { return static_cast<int>(pointers_.size()) - 1; }
    const char* const* values() const { return pointers_.data(); }  // null-terminated

private:
    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};
