// The program's arguments as UTF-8 (see utf8_arguments.h).
#include "launcher/utf8_arguments.h"

#include "platform/platform.h"

utf8_arguments::utf8_arguments(int argc, char** argv) : texts_(zelvio::program_arguments(argc, argv)) {
    for (const std::string& text : texts_) pointers_.push_back(text.c_str());
    pointers_.push_back(nullptr);
}
