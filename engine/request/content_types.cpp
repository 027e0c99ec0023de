// Content types and listing categories by file-name ending: the built-in table and the
// extra_mime_types option that overrides it for the Content-Type header.
#include "engine/request/content_types.h"

#include <cstring>

#include "engine/context.h"

namespace zelvio::engine {

namespace {

// Keeps each extension's length next to it without counting by hand.
template <size_t N>
constexpr content_type_row row(const char (&extension)[N], const char* mime_type, const char* category) {
    // N comes from the array's own type and counts the closing zero byte, so the stored length is
    // one less: ".html" is an array of 6 and gives 5. table_content_type steps back from the end
    // of a path by this length, so a wrong value would make the row compare the wrong part of the
    // name.
    return {extension, N - 1, mime_type, category};
}

}  // namespace

// Order matters: the first matching row wins.
constexpr content_type_row content_type_table[content_type_count] = {
    row(".html", "text/html", "HTML"),
    row(".htm", "text/html", "HTML"),
    row(".shtm", "text/html", "HTML"),
    row(".shtml", "text/html", "HTML"),
    row(".css", "text/css", "CSS"),
    row(".js", "application/x-javascript", "Javascript"),
    row(".ico", "image/x-icon", "Image"),
    row(".gif", "image/gif", "Image"),
    row(".jpe", "image/jpeg", "Image"),
    row(".jpg", "image/jpeg", "Image"),
    row(".jpeg", "image/jpeg", "Image"),
    row(".png", "image/png", "Image"),
    row(".tif", "image/tiff", "Image"),
    row(".tiff", "image/tiff", "Image"),
    row(".svg", "image/svg+xml", "Image"),
    row(".bmp", "image/bmp", "Image"),
    row(".pcx", "image/pcx", "Image"),
    row(".tga", "image/tga", "Image"),
    row(".txt", "text/plain", "Text"),
    row(".ini", "text/plain", "Text"),
    row(".config", "text/plain", "Text"),
    row(".conf", "text/plain", "Text"),
    row(".skin", "text/plain", "Text"),
    row(".c", "text/plain", "Text"),
    row(".h", "text/plain", "Text"),
    row(".cpp", "text/plain", "Text"),
    row(".hpp", "text/plain", "Text"),
    row(".as", "text/plain", "Text"),
    row(".bat", "text/plain", "Text"),
    row(".sh", "text/plain", "Text"),
    row(".wav", "audio/x-wav", "Audio"),
    row(".mp3", "audio/x-mp3", "Audio"),
    row(".mid", "audio/mid", "Audio"),
    row(".m3u", "audio/x-mpegurl", "Audio"),
    row(".ogg", "audio/ogg", "Audio"),
    row(".oga", "audio/ogg", "Audio"),
    row(".flac", "audio/flac", "Audio"),
    row(".anx", "audio/annodex", "Audio"),
    row(".ram", "audio/x-pn-realaudio", "Audio"),
    row(".m4a", "audio/mp4a-latm", "Audio"),
    row(".mpga", "audio/mpeg", "Audio"),
    row(".mp2", "audio/mpeg", "Audio"),
    row(".xml", "text/xml", "XML"),
    row(".json", "text/json", "JSON"),
    row(".xslt", "application/xml", "Document"),
    row(".xsl", "application/xml", "Document"),
    row(".doc", "application/msword", "Document"),
    row(".xls", "application/excel", "Document"),
    row(".rtf", "application/rtf", "Document"),
    row(".pdf", "application/pdf", "PDF"),
    row(".exe", "application/octet-stream", "Application"),
    row(".zip", "application/x-zip-compressed", "Archive"),
    row(".tgz", "application/x-tar-gz", "Archive"),
    row(".tar", "application/x-tar", "Archive"),
    row(".gz", "application/x-gunzip", "Archive"),
    row(".arj", "application/x-arj-compressed", "Archive"),
    row(".rar", "application/x-arj-compressed", "Archive"),
    row(".7z", "application/x-7z-compressed", "Archive"),
    row(".swf", "application/x-shockwave-flash", "Flash"),
    row(".ogx", "application/ogg", "Video"),
    row(".mpg", "video/mpeg", "Video"),
    row(".mov", "video/quicktime", "Video"),
    row(".webm", "video/webm", "Video"),
    row(".mpeg", "video/mpeg", "Video"),
    row(".mp4", "video/mp4", "Video"),
    row(".m4v", "video/x-m4v", "Video"),
    row(".asf", "video/x-ms-asf", "Video"),
    row(".avi", "video/x-msvideo", "Video"),
    row(".ogv", "video/ogg", "Video"),
    row(".flv", "video/x-flv", "Video"),
    row(".f4v", "video/x-flv", "Video"),
    row(".bin", "application/octet-stream", "Binary"),
    row(".dll", "application/octet-stream", "Binary"),
    // Rows added later stand after the first 73, so no name those rows match changes its answer.
    // Scripts and WebAssembly: browsers refuse modules and streamed modules served as text/plain.
    row(".mjs", "text/javascript", "Javascript"),
    row(".cjs", "text/javascript", "Javascript"),
    row(".wasm", "application/wasm", "WebAssembly"),
    row(".woff", "font/woff", "Font"),
    row(".woff2", "font/woff2", "Font"),
    row(".ttf", "font/ttf", "Font"),
    row(".otf", "font/otf", "Font"),
    row(".webp", "image/webp", "Image"),
    row(".avif", "image/avif", "Image"),
    row(".jxl", "image/jxl", "Image"),
    row(".apng", "image/apng", "Image"),
    row(".heic", "image/heic", "Image"),
    row(".ktx", "image/ktx", "Texture"),
    row(".ktx2", "image/ktx2", "Texture"),
    row(".basis", "application/octet-stream", "Texture"),
    row(".dds", "image/vnd-ms.dds", "Texture"),
    row(".hdr", "image/vnd.radiance", "Texture"),
    row(".exr", "image/aces", "Texture"),
    row(".glb", "model/gltf-binary", "3D Model"),
    row(".gltf", "model/gltf+json", "3D Model"),
    row(".obj", "model/obj", "3D Model"),
    row(".usdz", "model/vnd.usdz+zip", "3D Model"),
    row(".m3u8", "application/vnd.apple.mpegurl", "Video"),
    row(".mpd", "application/dash+xml", "Video"),
    row(".m4s", "video/iso.segment", "Video"),
    row(".ts", "video/mp2t", "Video"),
    row(".mkv", "video/matroska", "Video"),
    row(".opus", "audio/ogg", "Audio"),
    row(".aac", "audio/aac", "Audio"),
    row(".weba", "audio/webm", "Audio"),
    row(".vtt", "text/vtt", "Text"),
    row(".srt", "text/plain", "Text"),
    row(".csv", "text/csv", "Text"),
    row(".md", "text/markdown", "Text"),
    row(".webmanifest", "application/manifest+json", "JSON"),
    row(".map", "application/json", "JSON"),
    row(".xhtml", "application/xhtml+xml", "HTML"),
    // Data files of game engines and WebAssembly toolchains: bytes only their loader reads.
    row(".pck", "application/octet-stream", "Data"),
    row(".data", "application/octet-stream", "Data"),
    row(".mem", "application/octet-stream", "Data"),
    row(".bundle", "application/octet-stream", "Data"),
    row(".unityweb", "application/octet-stream", "Data"),
    row(".br", "application/octet-stream", "Archive"),
};

// A short initializer list would leave zeroed rows at the end.
static_assert(content_type_table[content_type_count - 1].extension != nullptr);

// Only the ending of the text is looked at, so a full path and a bare name give the same answer.
// The dot belongs to the ending: for "a.shtml" the last five letters are "shtml", which is not
// ".html", and the scan goes on to the ".shtml" row. Only the last ending counts, so "a.tar.gz" is
// typed by ".gz". The returned text is a literal of the table and stays valid for the whole run.
const char* table_content_type(const char* path, int* row_out) {
    size_t path_len = path != nullptr ? std::strlen(path) : 0;
    // A null or empty path leaves length 0 here. No row can then pass the length test below, and
    // the answer is the default. Both sides of the comparison are folded, so "LOGO.PNG" gets past
    // this first filter as "logo.png" does.
    const unsigned char last = path_len > 0 ? fold_case(static_cast<unsigned char>(path[path_len - 1])) : 0;
    for (int i = 0; i < content_type_count; ++i) {
        // The length test has to come first: it keeps the step back from the end inside the path.
        // For "logo.png" and ".png" that is 8 - 4, so the text from position 4 to the closing zero
        // is compared, exactly as long as the extension.
        const content_type_row& r = content_type_table[i];
        // A name that is only the extension (".html") is not of that type. The last letters differ
        // for most rows: they are compared first (a listing asks this for every entry).
        if (r.extension_len < path_len &&
            fold_case(static_cast<unsigned char>(r.extension[r.extension_len - 1])) == last &&
            compare_nocase(path + path_len - r.extension_len, r.extension) == 0) {
            // The position is optional: listing_type_row needs it to name a table row, while
            // find_content_type passes null and takes the type alone.
            if (row_out != nullptr) *row_out = i;
            return r.mime_type;
        }
    }
    // The -1 tells an unknown ending from a real text row such as ".txt", as both return the same
    // "text/plain".
    if (row_out != nullptr) *row_out = -1;
    return "text/plain";
}

// Entries of the option are tried before the table, so one for ".js" replaces the built-in type in
// the header, while listing_type_row asks the table directly and does not see it. For a compressed
// asset content_coding_part passes the path without ".br" or ".gz", so an entry for ".wasm" also
// applies to "game.wasm.br".
text_span find_content_type(const server_context* ctx, const char* path) {
    size_t path_len = path != nullptr ? std::strlen(path) : 0;
    const char* list = ctx != nullptr ? option_value(ctx, EXTRA_MIME_TYPES) : nullptr;
    text_span extension;
    text_span type;
    // Each call returns where the next one continues, so the result must go back into list; null
    // ends the loop. Both spans are overwritten on every pass.
    while ((list = next_list_entry(list, &extension, &type)) != nullptr) {
        // An entry without "=" names no type, so it cannot decide one.
        if (type.data() == nullptr) continue;
        // Unlike the table, this test lets the ending be the whole path. The compare is bounded by
        // the entry's size because the extension is a piece of the longer option text. No dot is
        // required: an entry "html" would match "page.xhtml" too.
        if (extension.size() <= path_len &&
            compare_nocase_n(path + path_len - extension.size(), extension.data(), extension.size()) == 0) {
            // The first matching entry decides, so a later one for the same ending has no effect.
            return type;
        }
    }
    // Without a matching entry the table answers, and its default means an unknown ending still
    // gets a type.
    return text_span(table_content_type(path, nullptr));
}

}  // namespace zelvio::engine
