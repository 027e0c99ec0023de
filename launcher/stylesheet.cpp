// Stand-in until the built-in stylesheet lands: every path goes to the disk.
#include "launcher/stylesheet.h"

const char* serve_stylesheet(const connection*, const char*, size_t*) { return nullptr; }
