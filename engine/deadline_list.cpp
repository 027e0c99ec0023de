// The deadline list. An entry without a deadline orders after every one with a deadline, so that
// it can never stand at the head and hide the deadlines behind it.
#include "engine/deadline_list.h"

namespace zelvio::engine {

namespace {

// Whether a key orders after b (0, no deadline, after everything but another 0).
bool later(int64_t a, int64_t b) {
    if (a == 0) return b != 0;
    return b != 0 && a > b;
}

}  // namespace

void deadline_unlink(deadline_list* list, deadline_entry* entry) {
    if (!entry->linked) return;
    (entry->prev != nullptr ? entry->prev->next : list->head) = entry->next;
    (entry->next != nullptr ? entry->next->prev : list->tail) = entry->prev;
    entry->prev = entry->next = nullptr;
    entry->linked = false;
    --list->count;
}

void deadline_place(deadline_list* list, deadline_entry* entry, int64_t key) {
    if (entry->linked && entry->key == key) return;
    deadline_unlink(list, entry);
    entry->key = key;
    // After the last entry that does not order after it: equal keys keep the order they came in.
    deadline_entry* before = list->tail;
    while (before != nullptr && later(before->key, key)) before = before->prev;
    entry->prev = before;
    entry->next = before != nullptr ? before->next : list->head;
    (entry->next != nullptr ? entry->next->prev : list->tail) = entry;
    (before != nullptr ? before->next : list->head) = entry;
    entry->linked = true;
    ++list->count;
}

deadline_entry* deadline_due(const deadline_list* list, int64_t now) {
    deadline_entry* first = list->head;
    return first != nullptr && first->key != 0 && first->key <= now ? first : nullptr;
}

int64_t deadline_next(const deadline_list* list) { return list->head != nullptr ? list->head->key : 0; }

bool deadline_list_sound(const deadline_list* list) {
    size_t seen = 0;
    const deadline_entry* prev = nullptr;
    for (const deadline_entry* at = list->head; at != nullptr; prev = at, at = at->next) {
        if (!at->linked || at->prev != prev || ++seen > list->count) return false;
        if (prev != nullptr && later(prev->key, at->key)) return false;
    }
    return list->tail == prev && seen == list->count;
}

}  // namespace zelvio::engine
