// Content types and listing categories by file-name ending: the built-in table and the
// extra_mime_types option that overrides it for the Content-Type header.
#include "engine/request/content_types.h"

#include <cstring>

#include "engine/context.h"

namespace {

// Keeps each extension's length next to it without counting by hand.
template <size_t N>
constexpr content_type_row row(const char (&extension)[N], const char* mime_type, const char* category) {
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
};

// A short initializer list would leave zeroed rows at the end.
static_assert(content_type_table[content_type_count - 1].extension != nullptr);

const char* table_content_type(const char* path, int* row_out) {
    size_t path_len = path != nullptr ? std::strlen(path) : 0;
    for (int i = 0; i < content_type_count; ++i) {
        const content_type_row& r = content_type_table[i];
        // A name that is only the extension (".html") is not of that type.
        if (r.extension_len < path_len &&
            compare_nocase(path + path_len - r.extension_len, r.extension) == 0) {
            if (row_out != nullptr) *row_out = i;
            return r.mime_type;
        }
    }
    if (row_out != nullptr) *row_out = -1;
    return "text/plain";
}

text_span find_content_type(const server_context* ctx, const char* path) {
    size_t path_len = path != nullptr ? std::strlen(path) : 0;
    const char* list = ctx != nullptr ? option_value(ctx, EXTRA_MIME_TYPES) : nullptr;
    text_span extension;
    text_span type;
    while ((list = next_list_entry(list, &extension, &type)) != nullptr) {
        // An entry without "=" names no type, so it cannot decide one.
        if (type.data() == nullptr) continue;
        if (extension.size() <= path_len &&
            compare_nocase_n(path + path_len - extension.size(), extension.data(), extension.size()) == 0) {
            return type;
        }
    }
    return text_span(table_content_type(path, nullptr));
}
