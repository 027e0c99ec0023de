// The engine as the program embeds it, but with keep-alive on, for the benchmark's keep-alive row.
// Usage: bench_keepalive_server DOCUMENT_ROOT [LISTENING_PORTS]   (prints the bound port, then serves
// until it is ended)
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/server.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DOCUMENT_ROOT [LISTENING_PORTS]\n", argv[0]);
        return 2;
    }
    const char* ports = argc > 2 ? argv[2] : "127.0.0.1:0";
    // The same options the program passes, apart from keep-alive, so that only that differs.
    const char* options[] = {"document_root", argv[1], "listening_ports",  ports,
                             "cgi_pattern",   "",      "ssi_pattern",      "",
                             "index_files",   "index.html,index.htm",      "enable_keep_alive",
                             "yes",           nullptr};
    const server_hooks hooks{};
    const char* error_text = nullptr;
    server_context* server = start_server(&hooks, nullptr, options, &error_text);
    if (server == nullptr) {
        std::fprintf(stderr, "cannot start: %s\n", error_text != nullptr ? error_text : "unknown error");
        return 1;
    }
    set_no_cache(server, 1, 1);  // the program's default
    std::printf("%d\n", server_port(server));
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
