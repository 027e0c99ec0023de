// OpenSSL loaded at run time by file name: the one list of library names and the one loader, used by
// the engine's TLS layer and by the launcher's certificate maker. Each fills its own table of entry
// points once; callers then reach a function by its position in the table, never by name.
#pragma once

#include <string>

namespace zelvio {

// One entry of a function table: a name to look up and, once loaded, its entry point.
// A table ends with an entry whose name is null.
struct library_function {
    const char* name;
    void* entry;
};

// This build's file names, tried in order (null-terminated). The two lists pair up by position, so
// that the crypto library always comes from the same installation as the TLS library.
extern const char* const ssl_library_names[];
extern const char* const crypto_library_names[];

// Loads the first library of file_names that the system can load and resolves every name of the
// table in it. true when all resolved; otherwise false with error set to "cannot load <first file
// name>" or "<file name>: cannot find <function>" (empty for an empty list). When given,
// loaded_position receives the position in file_names of the library that was loaded. Loaded
// libraries are never unloaded: entry points stay valid for the whole process.
bool load_function_table(library_function* table, const char* const* file_names, std::string* error,
                         int* loaded_position = nullptr);

// Both libraries of one installation into the two tables; false with the first failure's message.
// optional_ssl_table, when given, holds functions that older library versions lack: each is looked
// up in the TLS library that loaded and left null where it is absent, which fails nothing.
bool load_openssl(library_function* ssl_table, library_function* crypto_table, std::string* error,
                  library_function* optional_ssl_table = nullptr);

}  // namespace zelvio
