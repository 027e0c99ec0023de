// File status and opening as the engine sees them: the on_open_file hook is asked first, then the
// file system through the platform layer.
#pragma once

#include "platform/platform.h"

namespace zelvio::engine {

struct connection;

// Owns what opening a file gave, its stream or its descriptor (memory data stays the hook's), and
// closes it when it goes, so that every return path does. The file_info inside stays a plain status
// record that can be copied; only the owner closes.
class opened_file {
public:
    file_info info{};

    opened_file() = default;
    // Starts from a status already looked up; opening then adds the stream or descriptor.
    explicit opened_file(const file_info& status) : info(status) {}
    // Takes over a stream opened directly (a log file).
    explicit opened_file(FILE* stream) { info.stream = stream; }
    ~opened_file() { close(); }
    opened_file(opened_file&& other) noexcept : info(other.info) { other.forget(); }
    opened_file& operator=(opened_file&& other) noexcept {
        if (this != &other) {
            close();
            info = other.info;
            other.forget();
        }
        return *this;
    }
    opened_file(const opened_file&) = delete;
    opened_file& operator=(const opened_file&) = delete;

    FILE* stream() const { return info.stream; }
    bool has_content() const { return info.stream != nullptr || info.memory_data != nullptr; }
    // Closes now. False when the stream could not be closed cleanly: a write error (a full disk)
    // may show only here.
    bool close() {
        bool closed = true;
        if (info.stream != nullptr) closed = std::fclose(info.stream) == 0;
        if (info.descriptor >= 0) close_descriptor(info.descriptor);
        forget();
        return closed;
    }

private:
    void forget() {
        info.stream = nullptr;
        info.descriptor = -1;
    }
};

bool file_status(const connection* conn, const char* path, file_info* info);  // true when it exists
// The same for an entry read_folder just named in the open folder reader.
bool folder_entry_file_status(const connection* conn, folder_reader* reader, const char* name, const char* path,
                             file_info* info);
bool open_file(const connection* conn, const char* path, const char* mode, file_info* info);
// Opens a file for writing in place without following a link at its last component (a link there
// is replaced by a new file); see platform_open_no_follow.
bool open_file_no_follow(const connection* conn, const char* path, int truncate, file_info* info);
// Opens a file for sending: memory data from the hook or, for a small file whose status (info, just
// taken) matches what this thread read before, its kept bytes; else info->descriptor. True when opened.
bool open_for_sending(const connection* conn, const char* path, file_info* info);

// The engine's changes to the file system, as make_directory, remove_file and rename_file: true
// when done.
bool file_make_directory(const char* path);
bool file_remove(const char* path);
bool file_rename(const char* from, const char* to);

// Told of every path the engine is about to hand to the file system, and how: "status", the fopen
// mode, "mkdir", "remove", or "rename" (once for each side). Fuzzers and tests check paths here;
// none is set in the program.
using file_access_observer = void (*)(const char* path, const char* use);
void set_file_access_observer(file_access_observer observer);

}  // namespace zelvio::engine
