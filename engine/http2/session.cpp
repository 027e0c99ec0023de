// The HTTP/2 server session: nghttp2's callbacks kept to the stream table, the owner told of
// streams once nghttp2 has returned.
#include "engine/http2/session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "engine/http2/answer_head.h"
#include "engine/http2/request_head.h"
#include "engine/request/request.h"
#include "platform/platform.h"

namespace zelvio::engine::http2 {

static_assert(header_list_limit == static_cast<uint32_t>(connection_buffer_size),
              "a request head fits the buffer the parser reads it from");

namespace {

enum class answer_phase : uint8_t { head, body, no_content, submitted };

struct stream_record {
    int32_t id = 0;
    size_t field_bytes = 0;        // of the request's fields, counted as the peer's limit counts them
    bool refused = false;          // reset before it became a request
    bool announced = false;        // request_ready is (or is about to be) said
    bool head_method = false;
    bool has_body = false;
    bool body_ended = false;       // the peer's END_STREAM arrived
    bool body_said = false;        // a body_ready is waiting to be said
    std::string request_text;
    std::string body;
    size_t body_offset = 0;
    // The answer.
    answer_phase phase = answer_phase::head;
    // The final head once it is submitted: its HEADERS frame reads the fields from here.
    std::string head_text;
    char status_text[4] = "";
    std::string out;
    size_t out_offset = 0;
    int64_t file = -1;
    int64_t file_offset = 0;
    int64_t file_left = 0;
    bool answer_ended = false;
    bool deferred = false;         // nghttp2 waits for resume_data
    bool owner_waits = false;      // send_answer took less than offered
    bool closed = false;
    uint32_t close_code = 0;
};

enum class event_kind : uint8_t { request, body, answer, closed };
struct owner_event {
    event_kind kind;
    int32_t stream;
};

}  // namespace

struct session {
    nghttp2_session* ng = nullptr;
    session_owner owner{};
    std::vector<std::unique_ptr<stream_record>> streams;  // by id: ids only grow, so new ones go last
    std::vector<std::unique_ptr<stream_record>> spare;    // records of closed streams, for the next
    std::deque<owner_event> events;
    std::string pending;           // the part of nghttp2's last output that did not fit
    size_t pending_offset = 0;
    bool dead = false;             // nghttp2 gave up (a flood, a wrong preface, ...): send nothing more
    bool farewell = false;         // ... but our GOAWAY, queued in pending
    size_t read_away = 0;          // bytes that came behind it
    uint64_t progress = 0;         // stream frames in and out, and streams closed
    bool shutting_down = false;
    bool delivering = false;
    // Reused from stream to stream.
    answer_head answer_scratch;
    std::vector<nghttp2_nv> field_scratch;
    std::vector<request_field> request_scratch;
    // The request fields of the header block being read: a block is never interleaved with another
    // stream's frames, so one place serves every stream. Names and values one after another, and
    // their lengths.
    std::string field_text;
    std::vector<std::pair<uint32_t, uint32_t>> field_sizes;
    // Request stream ids: the highest opened, and the ranges passed over below it (bounded), which
    // can never be opened now.
    int32_t highest_request = 0;
    std::vector<std::pair<int32_t, int32_t>> skipped;
};

namespace {

auto stream_position(session& s, int32_t id) {
    return std::lower_bound(s.streams.begin(), s.streams.end(), id,
                            [](const std::unique_ptr<stream_record>& r, int32_t wanted) { return r->id < wanted; });
}

stream_record* find_stream(session& s, int32_t id) {
    auto it = stream_position(s, id);
    return it != s.streams.end() && (*it)->id == id ? it->get() : nullptr;
}

constexpr size_t spare_records_kept = 32;
constexpr size_t spare_text_kept = 4096;  // a string's room kept with a spare record

// A closed stream's record, kept for the next stream with the room of its short strings.
void retire(session& s, std::unique_ptr<stream_record> record) {
    if (s.spare.size() >= spare_records_kept) return;
    auto keep_room = [](std::string& text) {
        std::string kept;
        if (text.capacity() <= spare_text_kept) {
            kept.swap(text);
            kept.clear();
        }
        return kept;
    };
    std::string head_text = keep_room(record->head_text);
    std::string out = keep_room(record->out);
    *record = stream_record{};
    record->head_text = std::move(head_text);
    record->out = std::move(out);
    s.spare.push_back(std::move(record));
}

std::unique_ptr<stream_record> new_record(session& s) {
    if (s.spare.empty()) return std::make_unique<stream_record>();
    std::unique_ptr<stream_record> record = std::move(s.spare.back());
    s.spare.pop_back();
    return record;
}

stream_record* find_open(session& s, int32_t id) {
    stream_record* record = find_stream(s, id);
    return record != nullptr && !record->closed && !record->refused ? record : nullptr;
}

void say(session& s, event_kind kind, int32_t stream) { s.events.push_back({kind, stream}); }

void refuse(session& s, stream_record* record, uint32_t code) {
    record->refused = true;
    nghttp2_submit_rst_stream(s.ng, NGHTTP2_FLAG_NONE, record->id, code);
}

// The owner's calls, in the order things happened; a stream's record goes once its close is said.
void deliver(session& s) {
    if (s.delivering) return;
    s.delivering = true;
    while (!s.events.empty()) {
        owner_event event = s.events.front();
        s.events.pop_front();
        stream_record* record = find_stream(s, event.stream);
        if (record == nullptr) continue;
        switch (event.kind) {
            case event_kind::request:
                if (!record->refused && s.owner.request_ready != nullptr) {
                    std::string text = std::move(record->request_text);
                    s.owner.request_ready(s.owner.state, record->id, text, record->has_body);
                }
                break;
            case event_kind::body:
                record->body_said = false;
                if (!record->closed && !record->refused && s.owner.body_ready != nullptr) {
                    s.owner.body_ready(s.owner.state, record->id);
                }
                break;
            case event_kind::answer:
                if (!record->closed && !record->refused && s.owner.answer_ready != nullptr) {
                    s.owner.answer_ready(s.owner.state, record->id);
                }
                break;
            case event_kind::closed: {
                bool announced = record->announced;
                uint32_t code = record->close_code;
                int32_t id = record->id;
                auto at = stream_position(s, id);
                std::unique_ptr<stream_record> gone = std::move(*at);
                s.streams.erase(at);
                retire(s, std::move(gone));
                if (announced && s.owner.stream_closed != nullptr) s.owner.stream_closed(s.owner.state, id, code);
                break;
            }
        }
    }
    s.delivering = false;
}

void resume(session& s, stream_record* record) {
    if (!record->deferred) return;
    record->deferred = false;
    nghttp2_session_resume_data(s.ng, record->id);
}

size_t buffered(const stream_record* record) { return record->out.size() - record->out_offset; }

ssize_t read_answer(nghttp2_session* ng, int32_t stream_id, uint8_t* buffer, size_t length, uint32_t* flags,
                    nghttp2_data_source* source, void* user_data) {
    auto* s = static_cast<session*>(user_data);
    auto* record = static_cast<stream_record*>(source->ptr);
    size_t n = 0;
    if (buffered(record) > 0) {
        n = std::min(length, buffered(record));
        std::memcpy(buffer, record->out.data() + record->out_offset, n);
        record->out_offset += n;
        if (record->out_offset == record->out.size()) {
            record->out.clear();
            record->out_offset = 0;
        }
    }
    if (n < length && buffered(record) == 0 && record->file_left > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(record->file_left, static_cast<int64_t>(length - n)));
        int64_t got = read_at(record->file, reinterpret_cast<char*>(buffer) + n, want, record->file_offset);
        if (got <= 0) {
            // The file ended early or cannot be read: the answer cannot be whole.
            record->file = -1;
            record->file_left = 0;
            nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        n += static_cast<size_t>(got);
        record->file_offset += got;
        record->file_left -= got;
        if (record->file_left == 0) {
            record->file = -1;
            record->owner_waits = false;
            say(*s, event_kind::answer, stream_id);  // the owner may close the part's descriptor
        }
    }
    if (record->owner_waits && record->file_left == 0 && buffered(record) <= answer_buffer_limit / 2) {
        record->owner_waits = false;
        say(*s, event_kind::answer, stream_id);
    }
    bool drained = buffered(record) == 0 && record->file_left == 0;
    if (drained && record->answer_ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
        record->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
}

// The head's fields are read from the record when the frame is made (the final head stays in
// head_text until the stream goes); an interim head's are copied, since the next head follows.
bool submit_head(session& s, stream_record* record, const answer_head& head, bool with_content) {
    const bool interim = head.status < 200;
    const uint8_t flags = interim ? NGHTTP2_NV_FLAG_NONE : NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
    char interim_status[4];
    char* status = interim ? interim_status : record->status_text;
    status[0] = static_cast<char>('0' + head.status / 100);
    status[1] = static_cast<char>('0' + head.status / 10 % 10);
    status[2] = static_cast<char>('0' + head.status % 10);
    status[3] = '\0';
    std::vector<nghttp2_nv>& fields = s.field_scratch;
    fields.clear();
    auto field = [flags](std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                          flags};
    };
    fields.push_back(field(":status", std::string_view(status, 3)));
    for (const answer_field& f : head.fields) fields.push_back(field(f.name, f.value));
    int rv;
    if (interim) {
        rv = nghttp2_submit_headers(s.ng, NGHTTP2_FLAG_NONE, record->id, nullptr, fields.data(), fields.size(),
                                    nullptr);
    } else if (with_content) {
        nghttp2_data_provider provider{};
        provider.source.ptr = record;
        provider.read_callback = read_answer;
        rv = nghttp2_submit_response(s.ng, record->id, fields.data(), fields.size(), &provider);
    } else {
        rv = nghttp2_submit_response(s.ng, record->id, fields.data(), fields.size(), nullptr);
    }
    return rv == 0;
}

// nghttp2's callbacks.

constexpr size_t skipped_ranges_kept = 64;

// nghttp2 drops a HEADERS frame on a stream id below one already opened without a word, but such a
// stream can never be opened: a connection error. Ids never used are told apart from closed
// streams (whose frames nghttp2 answers itself) by the ranges a client passed over.
int on_begin_frame(nghttp2_session* ng, const nghttp2_frame_hd* hd, void* user_data) {
    auto* s = static_cast<session*>(user_data);
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0 || hd->stream_id >= s->highest_request) return 0;
    for (const auto& [low, high] : s->skipped) {
        if (hd->stream_id >= low && hd->stream_id <= high) {
            nghttp2_session_terminate_session(ng, NGHTTP2_PROTOCOL_ERROR);
            break;
        }
    }
    return 0;
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* s = static_cast<session*>(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const int32_t id = frame->hd.stream_id;
    const int64_t expected = s->highest_request == 0 ? 1 : int64_t{s->highest_request} + 2;
    if (id > expected) {
        if (s->skipped.size() == skipped_ranges_kept) s->skipped.erase(s->skipped.begin());
        s->skipped.emplace_back(static_cast<int32_t>(expected), id - 2);
    }
    if (id > s->highest_request) s->highest_request = id;
    std::unique_ptr<stream_record> record = new_record(*s);
    record->id = id;
    auto at = stream_position(*s, id);
    if (at != s->streams.end() && (*at)->id == id) {
        *at = std::move(record);
    } else {
        s->streams.insert(at, std::move(record));
    }
    s->field_text.clear();
    s->field_sizes.clear();
    return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
              const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    auto* s = static_cast<session*>(user_data);
    // Trailers are read and dropped: an HTTP/1.1 request here has none.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    stream_record* record = find_stream(*s, frame->hd.stream_id);
    if (record == nullptr || record->refused) return 0;
    // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts, which we announce.
    record->field_bytes += name_length + value_length + 32;
    if (record->field_bytes > header_list_limit) {
        refuse(*s, record, NGHTTP2_PROTOCOL_ERROR);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s->field_text.append(reinterpret_cast<const char*>(name), name_length);
    s->field_text.append(reinterpret_cast<const char*>(value), value_length);
    s->field_sizes.emplace_back(static_cast<uint32_t>(name_length), static_cast<uint32_t>(value_length));
    return 0;
}

void body_end(session& s, stream_record* record) {
    record->body_ended = true;
    if (record->announced && !record->body_said) {
        record->body_said = true;
        say(s, event_kind::body, record->id);
    }
}

bool is_stream_frame(uint8_t type) {
    return type == NGHTTP2_HEADERS || type == NGHTTP2_DATA || type == NGHTTP2_RST_STREAM;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* s = static_cast<session*>(user_data);
    if (is_stream_frame(frame->hd.type)) ++s->progress;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    stream_record* record = find_stream(*s, frame->hd.stream_id);
    if (record == nullptr || record->refused) return 0;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        std::vector<request_field>& fields = s->request_scratch;
        fields.clear();
        std::string_view text(s->field_text);
        for (const auto& [name_length, value_length] : s->field_sizes) {
            fields.push_back({text.substr(0, name_length), text.substr(name_length, value_length)});
            text.remove_prefix(name_length + value_length);
        }
        request_head head = translate_request_head(fields, ends);
        if (!head.ok || head.text.size() > header_list_limit) {
            refuse(*s, record, NGHTTP2_PROTOCOL_ERROR);
            return 0;
        }
        record->request_text = std::move(head.text);
        record->head_method = head.head_method;
        record->has_body = !ends;
        record->body_ended = ends;
        record->announced = true;
        say(*s, event_kind::request, record->id);
        return 0;
    }
    if (ends) body_end(*s, record);
    return 0;
}

int on_data_chunk(nghttp2_session* ng, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
                  void* user_data) {
    auto* s = static_cast<session*>(user_data);
    // The connection's window opens at once: each stream's own window bounds what waits in it.
    nghttp2_session_consume_connection(ng, length);
    stream_record* record = find_open(*s, stream_id);
    if (record == nullptr || !record->announced) {
        nghttp2_session_consume_stream(ng, stream_id, length);
        return 0;
    }
    if (record->body_offset > 0 && record->body_offset == record->body.size()) {
        record->body.clear();
        record->body_offset = 0;
    }
    record->body.append(reinterpret_cast<const char*>(data), length);
    if (!record->body_said) {
        record->body_said = true;
        say(*s, event_kind::body, stream_id);
    }
    return 0;
}

int on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user_data) {
    auto* s = static_cast<session*>(user_data);
    if (is_stream_frame(frame->hd.type)) ++s->progress;
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return 0;
    }
    // The answer is whole while the request's body still comes: the peer may stop sending it.
    stream_record* record = find_stream(*s, frame->hd.stream_id);
    if (record != nullptr && !record->closed && !record->body_ended) {
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
}

int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    auto* s = static_cast<session*>(user_data);
    ++s->progress;
    stream_record* record = find_stream(*s, stream_id);
    if (record == nullptr || record->closed) return 0;
    record->closed = true;
    record->close_code = error_code;
    record->file = -1;
    record->file_left = 0;
    say(*s, event_kind::closed, stream_id);
    return 0;
}

struct callbacks_owner {
    nghttp2_session_callbacks* callbacks = nullptr;
    ~callbacks_owner() { nghttp2_session_callbacks_del(callbacks); }
};

struct option_owner {
    nghttp2_option* option = nullptr;
    ~option_owner() { nghttp2_option_del(option); }
};

}  // namespace

void session_deleter::operator()(session* s) const {
    if (s == nullptr) return;
    nghttp2_session_del(s->ng);
    delete s;
}

session_ptr create_session(const session_owner& owner) {
    callbacks_owner callbacks;
    option_owner options;
    if (nghttp2_session_callbacks_new(&callbacks.callbacks) != 0 || nghttp2_option_new(&options.option) != 0) {
        return nullptr;
    }
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks.callbacks, on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.callbacks, on_stream_close);

    nghttp2_option* option = options.option;
    nghttp2_option_set_no_auto_window_update(option, 1);  // windows open as bodies are read
    // The flood limits, set here so that they do not hang on the library's defaults: SETTINGS
    // entries per frame, ACKs (SETTINGS and PING) the peer leaves unread, RST_STREAM per second
    // (rapid reset), CONTINUATION frames after one HEADERS.
    nghttp2_option_set_max_settings(option, 32);
    nghttp2_option_set_max_outbound_ack(option, 1000);
    nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
    nghttp2_option_set_max_continuations(option, 8);

    auto s = session_ptr(new (std::nothrow) session());
    if (!s) return nullptr;
    s->owner = owner;
    if (nghttp2_session_server_new2(&s->ng, callbacks.callbacks, s.get(), option) != 0) {
        s->ng = nullptr;
        return nullptr;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_list_limit},
    };
    if (nghttp2_submit_settings(s->ng, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return nullptr;
    return s;
}

namespace {

// Bytes read away after our GOAWAY before the connection closes anyway (or the peer closes, or
// its deadline comes).
constexpr size_t read_away_limit = 262144;

// Our own GOAWAY after what nghttp2 already handed out: nghttp2 itself may not be used any more.
void say_farewell(session& s, uint32_t code) {
    const uint32_t last = static_cast<uint32_t>(nghttp2_session_get_last_proc_stream_id(s.ng));
    const char frame[17] = {0, 0, 8, NGHTTP2_GOAWAY, 0, 0, 0, 0, 0,
                            static_cast<char>(last >> 24), static_cast<char>(last >> 16),
                            static_cast<char>(last >> 8), static_cast<char>(last),
                            static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                            static_cast<char>(code >> 8), static_cast<char>(code)};
    s.pending.append(frame, sizeof frame);
    s.farewell = true;
}

}  // namespace

bool receive_bytes(session& s, const char* data, size_t length) {
    if (s.dead) {
        // What the peer sent before it saw our GOAWAY is read away for a while: closing on unread
        // bytes resets the connection, and the reset can overtake the GOAWAY.
        s.read_away += length;
        return s.farewell;
    }
    ssize_t rv = nghttp2_session_mem_recv(s.ng, reinterpret_cast<const uint8_t*>(data), length);
    // Every error mem_recv returns is fatal, and the session may only be freed then. A wrong
    // preface is not HTTP/2 at all, so no GOAWAY is owed; a flood (unread ACKs, CONTINUATION
    // frames without end) or a failure of ours is told with one.
    if (rv < 0) {
        s.dead = true;
        if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
            const bool flood = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
            say_farewell(s, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_INTERNAL_ERROR);
        }
    }
    deliver(s);
    return !s.dead || s.farewell;
}

size_t take_output(session& s, char* buffer, size_t capacity) {
    size_t n = 0;
    while ((!s.dead || s.farewell) && n < capacity) {
        if (s.pending_offset < s.pending.size()) {
            size_t part = std::min(capacity - n, s.pending.size() - s.pending_offset);
            std::memcpy(buffer + n, s.pending.data() + s.pending_offset, part);
            s.pending_offset += part;
            n += part;
            continue;
        }
        s.pending.clear();
        s.pending_offset = 0;
        if (s.dead) break;  // the farewell is out
        const uint8_t* chunk = nullptr;
        ssize_t length = nghttp2_session_mem_send(s.ng, &chunk);
        if (length <= 0) {
            if (length < 0) s.dead = true;  // fatal as well
            break;
        }
        size_t part = std::min(capacity - n, static_cast<size_t>(length));
        std::memcpy(buffer + n, chunk, part);
        n += part;
        if (part < static_cast<size_t>(length)) {
            s.pending.assign(reinterpret_cast<const char*>(chunk) + part, static_cast<size_t>(length) - part);
        }
    }
    deliver(s);
    return n;
}

bool wants_output(const session& s) {
    if (s.dead) return s.farewell && s.pending_offset < s.pending.size();
    return s.pending_offset < s.pending.size() || nghttp2_session_want_write(s.ng) != 0;
}

bool finished(const session& s) {
    if (s.dead) return !s.farewell || (s.pending_offset >= s.pending.size() && s.read_away > read_away_limit);
    return s.pending_offset >= s.pending.size() && nghttp2_session_want_read(s.ng) == 0 &&
           nghttp2_session_want_write(s.ng) == 0;
}

size_t open_streams(const session& s) {
    size_t n = 0;
    for (const auto& record : s.streams) {
        if (!record->closed) ++n;
    }
    return n;
}

uint64_t stream_progress(const session& s) { return s.progress; }

void begin_shutdown(session& s) {
    if (s.shutting_down || s.dead) return;
    s.shutting_down = true;
    nghttp2_submit_goaway(s.ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s.ng), NGHTTP2_NO_ERROR,
                          nullptr, 0);
}

int64_t read_body(session& s, int32_t stream, char* buffer, size_t capacity) {
    stream_record* record = find_stream(s, stream);
    if (record == nullptr || record->refused || !record->announced) return io_failed;
    size_t available = record->body.size() - record->body_offset;
    if (available == 0) {
        if (record->body_ended) return 0;
        return record->closed ? io_failed : io_would_block;
    }
    size_t n = std::min(available, capacity);
    std::memcpy(buffer, record->body.data() + record->body_offset, n);
    record->body_offset += n;
    if (record->body_offset == record->body.size()) {
        record->body.clear();
        record->body_offset = 0;
    }
    if (!record->closed) nghttp2_session_consume_stream(s.ng, stream, n);
    return static_cast<int64_t>(n);
}

int64_t send_answer(session& s, int32_t stream, const char* data, size_t length) {
    stream_record* record = find_open(s, stream);
    if (record == nullptr || !record->announced || record->answer_ended) return io_failed;
    size_t taken = 0;
    while (taken < length) {
        if (record->phase == answer_phase::head) {
            size_t before = record->head_text.size();
            size_t more = std::min(length - taken, answer_head_limit + 1 - before);
            size_t head_length;
            if (before == 0) {
                // Mostly the whole head comes in one piece: looked for where it stands.
                head_length = answer_head_length(std::string_view(data + taken, more));
                if (head_length != 0) record->head_text.assign(data + taken, head_length);
            } else {
                record->head_text.append(data + taken, more);
                // Only the new bytes and the three before them can complete the empty line.
                size_t from = before >= 3 ? before - 3 : 0;
                head_length = answer_head_length(std::string_view(record->head_text).substr(from));
                if (head_length != 0) head_length += from;
            }
            if (head_length == 0) {
                if (before == 0) record->head_text.assign(data + taken, more);
                if (record->head_text.size() > answer_head_limit) {
                    refuse(s, record, NGHTTP2_INTERNAL_ERROR);
                    return io_failed;
                }
                taken += more;
                continue;
            }
            taken += head_length - before;
            record->head_text.resize(head_length);
            answer_head& head = s.answer_scratch;
            if (!translate_answer_head(record->head_text, &head)) {
                refuse(s, record, NGHTTP2_INTERNAL_ERROR);
                return io_failed;
            }
            if (head.status < 200) {
                bool submitted = submit_head(s, record, head, false);
                record->head_text.clear();
                if (!submitted) return io_failed;
            } else if (answer_has_no_content(head.status, record->head_method)) {
                // Sent at the answer's end, from head_text again.
                record->phase = answer_phase::no_content;
            } else {
                if (!submit_head(s, record, head, true)) return io_failed;
                record->phase = answer_phase::body;
            }
        } else if (record->phase == answer_phase::body) {
            size_t room = answer_buffer_limit - std::min(answer_buffer_limit, buffered(record));
            if (record->file_left > 0 || room == 0) {
                record->owner_waits = true;
                break;
            }
            size_t part = std::min(room, length - taken);
            record->out.append(data + taken, part);
            taken += part;
            resume(s, record);
        } else {
            taken = length;  // no content may follow this head
        }
    }
    return static_cast<int64_t>(taken);
}

bool send_file_part(session& s, int32_t stream, int64_t descriptor, int64_t offset, int64_t length) {
    stream_record* record = find_open(s, stream);
    if (record == nullptr || record->answer_ended || record->file_left > 0 || length < 0 || offset < 0) return false;
    if (record->phase == answer_phase::no_content) return true;
    if (record->phase != answer_phase::body) return false;
    if (length == 0) return true;
    record->file = descriptor;
    record->file_offset = offset;
    record->file_left = length;
    resume(s, record);
    return true;
}

bool end_answer(session& s, int32_t stream) {
    stream_record* record = find_open(s, stream);
    if (record == nullptr || !record->announced) return false;
    if (record->answer_ended) return true;
    if (record->phase == answer_phase::head) return false;
    record->answer_ended = true;
    if (record->phase == answer_phase::no_content) {
        record->phase = answer_phase::submitted;
        answer_head& head = s.answer_scratch;
        return translate_answer_head(record->head_text, &head) && submit_head(s, record, head, false);
    }
    resume(s, record);
    return true;
}

void reset_stream(session& s, int32_t stream, uint32_t error_code) {
    stream_record* record = find_open(s, stream);
    if (record != nullptr) nghttp2_submit_rst_stream(s.ng, NGHTTP2_FLAG_NONE, stream, error_code);
}

}  // namespace zelvio::engine::http2
