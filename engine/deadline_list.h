// A poller's deadline list: every connection it holds, in the order of the deadlines of their
// waits, so that the first one is the next to expire. Intrusive: the entry lives in the record it
// orders, and linking or unlinking allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvio::engine {

struct deadline_entry {
    deadline_entry* prev = nullptr;
    deadline_entry* next = nullptr;
    int64_t key = 0;       // the deadline it stands under; 0 none, which stands after every deadline
    bool linked = false;
    void* item = nullptr;  // the record the entry belongs to
};

struct deadline_list {
    deadline_entry* head = nullptr;
    deadline_entry* tail = nullptr;
    size_t count = 0;
};

// Puts the entry under the key, moving it if it is linked already. A new wait ends no sooner than
// the waits before it, so the place is found from the end in a step or two; a key that is earlier
// still finds its place, which keeps the list in order whatever the caller does.
void deadline_place(deadline_list* list, deadline_entry* entry, int64_t key);
// Takes the entry out; nothing when it is not linked.
void deadline_unlink(deadline_list* list, deadline_entry* entry);
// The first entry whose deadline is at or before now, or null.
deadline_entry* deadline_due(const deadline_list* list, int64_t now);
// The earliest deadline, or 0 when no entry has one.
int64_t deadline_next(const deadline_list* list);
// Whether the links agree both ways, the count is right, every entry is marked linked and the
// keys are in order (those without a deadline last). For tests; walks the whole list.
bool deadline_list_sound(const deadline_list* list);

}  // namespace zelvio::engine
