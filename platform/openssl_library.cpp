// OpenSSL loaded at run time (see openssl_library.h).
#include "platform/openssl_library.h"

#include "platform/platform.h"

namespace zelvio {

#if defined(_WIN32)
const char* const ssl_library_names[] = {"libssl-3-x64.dll", nullptr};
const char* const crypto_library_names[] = {"libcrypto-3-x64.dll", nullptr};
#elif defined(__APPLE__)
const char* const ssl_library_names[] = {"libssl.3.dylib", "libssl.dylib", nullptr};
const char* const crypto_library_names[] = {"libcrypto.3.dylib", "libcrypto.dylib", nullptr};
#else
const char* const ssl_library_names[] = {"libssl.so.3", "libssl.so", nullptr};
const char* const crypto_library_names[] = {"libcrypto.so.3", "libcrypto.so", nullptr};
#endif

bool load_function_table(library_function* table, const char* const* file_names, std::string* error,
                         int* loaded_position) {
    error->clear();
    if (file_names == nullptr || file_names[0] == nullptr) return false;
    void* library = nullptr;
    int position = 0;
    for (; file_names[position] != nullptr; ++position) {
        library = load_library(file_names[position]);
        if (library != nullptr) break;
    }
    if (library == nullptr) {
        *error = std::string("cannot load ") + file_names[0];
        return false;
    }
    if (loaded_position != nullptr) *loaded_position = position;
    for (library_function* function = table; function->name != nullptr; ++function) {
        function->entry = find_symbol(library, function->name);
        if (function->entry == nullptr) {
            *error = std::string(file_names[position]) + ": cannot find " + function->name;
            return false;
        }
    }
    return true;
}

bool load_openssl(library_function* ssl_table, library_function* crypto_table, std::string* error,
                  library_function* optional_ssl_table) {
    int position = 0;
    if (!load_function_table(ssl_table, ssl_library_names, error, &position) ||
        !load_function_table(crypto_table, crypto_library_names + position, error)) {
        return false;
    }
    if (optional_ssl_table != nullptr) {
        // Loading the same file again gives the library already loaded.
        void* library = load_library(ssl_library_names[position]);
        for (library_function* function = optional_ssl_table; function->name != nullptr; ++function) {
            function->entry = library != nullptr ? find_symbol(library, function->name) : nullptr;
        }
    }
    return true;
}

}  // namespace zelvio
