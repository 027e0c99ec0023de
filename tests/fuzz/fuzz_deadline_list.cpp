// Fuzz target: a poller's deadline list. Each pair of bytes is one step on one of 32 entries:
// placed under a deadline (often none, as a stream's record), moved, taken out, or the due entries
// expired from the head as the poller does. After every step the list must be sound and hold
// exactly the model's entries, in deadline order with those without one last, equal deadlines in
// the order they were placed.
#include <cstdint>
#include <cstddef>

#include "engine/deadline_list.h"
#include "fuzz_check.h"

using namespace zelvio::engine;

namespace {

constexpr size_t entry_count = 32;

struct model_entry {
    int64_t key = -1;  // -1 not linked
    uint64_t stamp = 0;
};

// Whether entry a must stand before entry b.
bool before(const model_entry& a, const model_entry& b) {
    int64_t ka = a.key == 0 ? INT64_MAX : a.key;
    int64_t kb = b.key == 0 ? INT64_MAX : b.key;
    return ka != kb ? ka < kb : a.stamp < b.stamp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    deadline_list list;
    deadline_entry entries[entry_count];
    model_entry model[entry_count];
    uint64_t clock = 0;
    for (size_t at = 0; at + 1 < size; at += 2) {
        size_t i = data[at] % entry_count;
        unsigned operation = data[at] / entry_count;  // 0..7
        int64_t value = data[at + 1];
        if (operation == 0) {
            deadline_unlink(&list, &entries[i]);
            model[i].key = -1;
        } else if (operation == 1) {
            while (deadline_entry* due = deadline_due(&list, value)) {
                size_t j = static_cast<size_t>(due - entries);
                FUZZ_CHECK(model[j].key > 0 && model[j].key <= value, "entry %zu due at %lld", j,
                           static_cast<long long>(value));
                deadline_unlink(&list, due);
                model[j].key = -1;
            }
            for (const model_entry& m : model) FUZZ_CHECK(m.key <= 0 || m.key > value, "a due entry was left");
        } else {
            int64_t key = operation == 2 ? 0 : value;
            if (model[i].key != key) model[i].stamp = ++clock;
            model[i].key = key;
            deadline_place(&list, &entries[i], key);
        }
        FUZZ_CHECK(deadline_list_sound(&list), "after step %zu", at / 2);
        size_t linked = 0;
        const deadline_entry* prev = nullptr;
        for (const deadline_entry* e = list.head; e != nullptr; prev = e, e = e->next) {
            size_t j = static_cast<size_t>(e - entries);
            FUZZ_CHECK(j < entry_count && model[j].key == e->key, "entry %zu in the list", j);
            if (prev != nullptr) {
                FUZZ_CHECK(before(model[static_cast<size_t>(prev - entries)], model[j]), "order at entry %zu", j);
            }
            ++linked;
        }
        size_t expected = 0;
        for (const model_entry& m : model) expected += m.key >= 0 ? 1 : 0;
        FUZZ_CHECK(linked == expected, "%zu linked, %zu in the model", linked, expected);
        int64_t first = list.head != nullptr ? list.head->key : 0;
        FUZZ_CHECK(deadline_next(&list) == first, "next deadline");
    }
    return 0;
}
