// Stand-ins for the process helpers in the Windows test build. The commands the tests run
// (openssl, curl, python3, sh pipelines) are Linux programs; under Windows they are missing, so
// tests that ask have_command skip, and the rest of the command-driven tests are left out of this
// build (see tests/CMakeLists.txt).
#include "support/test_support.h"

int run_command(const std::string& command, std::string* output) {
    if (output != nullptr) *output = "run_command is not available in the Windows test build: " + command;
    return -1;
}

bool have_command(const std::string&) { return false; }
