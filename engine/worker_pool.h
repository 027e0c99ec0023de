// The accepting thread, the 20-slot socket ring and the worker threads.
#pragma once

struct server_context;
struct socket_entry;

void accepting_thread(server_context* ctx);
void worker_thread(server_context* ctx);
void queue_socket(server_context* ctx, const socket_entry& entry);
int take_socket(server_context* ctx, socket_entry* entry_out);
// Starts the accepting thread and num_threads workers (start sequence steps 14 and 15).
void start_threads(server_context* ctx);
