// Decoding a gzip body in tests, with zlib.
#pragma once

#include <string>

// The bytes of one whole gzip member; *whole is false when data is not exactly one complete member.
std::string gunzip(const std::string& data, bool* whole);
