// Writes the HTTP/2 fuzz target's corpus: a few exchanges of nghttp2's client with a server session,
// what the client sent after its preface, each behind the target's control byte. Run by hand
// (target make_http2_corpus) when the exchanges change: make_http2_corpus tests/fuzz/corpus/http2
#include <cstdio>
#include <fstream>
#include <string>

#include "unit/http2/h2_pair.h"

using namespace zelvio::engine::http2;
using namespace zelvio::engine::http2::testing;

namespace {

const std::string magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void answer_all(h2_pair& pair, const std::string& bytes) {
    for (const auto& [stream, seen] : pair.owner.streams) {
        if (seen.closed) continue;
        send_answer(*pair.server, stream, bytes.data(), bytes.size());
        end_answer(*pair.server, stream);
    }
    pair.pump();
}

bool write(const std::string& folder, const std::string& name, char control, const std::string& sent) {
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out << control << sent.substr(sent.compare(0, magic.size(), magic) == 0 ? magic.size() : 0);
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_http2_corpus FOLDER\n");
        return 1;
    }
    const std::string folder = argv[1];
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    bool written = true;
    {
        h2_pair pair;
        std::string sent;
        pair.recording = &sent;
        pair.get("/");
        pair.pump();
        answer_all(pair, ok);
        written &= write(folder, "get", 0x24, sent);
    }
    {
        h2_pair pair;
        std::string sent;
        pair.recording = &sent;
        pair.get("/a", "HEAD");
        pair.request({{":method", "GET"}, {":scheme", "https"}, {":authority", "h:1"}, {":path", "/b?c=d"},
                      {"cookie", "a=1"}, {"accept-encoding", "gzip, br"}, {"cookie", "b=2"},
                      {"if-modified-since", "Thu, 01 Jan 2026 00:00:00 GMT"}, {"range", "bytes=0-9"}});
        pair.pump();
        answer_all(pair, ok);
        written &= write(folder, "head-and-get", 0x0b, sent);
    }
    {
        h2_pair pair;
        std::string sent;
        pair.recording = &sent;
        std::string body(6000, 'p');
        pair.request({{":method", "PUT"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/up.bin"},
                      {"content-length", "6000"}},
                     &body);
        pair.pump();
        answer_all(pair, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        written &= write(folder, "put", 0x35, sent);
    }
    {
        // Several streams, one reset by the client, a PING, new SETTINGS, a window update, GOAWAY.
        h2_pair pair(16384, true);
        std::string sent;
        pair.recording = &sent;
        for (int i = 0; i < 5; ++i) pair.get("/tile" + std::to_string(i) + ".jpg");
        pair.pump();
        nghttp2_submit_rst_stream(pair.client, NGHTTP2_FLAG_NONE, 3, NGHTTP2_CANCEL);
        nghttp2_submit_ping(pair.client, NGHTTP2_FLAG_NONE, nullptr);
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 100000}};
        nghttp2_submit_settings(pair.client, NGHTTP2_FLAG_NONE, settings, 1);
        pair.pump();
        answer_all(pair, "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" + std::string(30000, 't'));
        nghttp2_session_consume_connection(pair.client, 30000);
        nghttp2_submit_goaway(pair.client, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        pair.pump();
        written &= write(folder, "streams-reset-ping-settings", 0x12, sent);
    }
    {
        // Malformed requests: the session resets them, the connection goes on.
        h2_pair pair;
        std::string sent;
        pair.recording = &sent;
        pair.request({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"connection", "close"}});
        pair.request({{":method", "GET"}, {":path", ""}, {":scheme", "https"}});
        pair.request({{":scheme", "https"}, {":method", "GET"}, {"x", "a\tb"}, {":path", "/p"}});
        pair.get("/fine");
        pair.pump();
        answer_all(pair, ok);
        written &= write(folder, "malformed", 0x1c, sent);
    }
    if (!written) {
        std::fprintf(stderr, "cannot write into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
