// The script that HTML pages get with live reload on, and its insertion before the page's last
// "</body>".
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/context.h"
#include "engine/reload/live_reload.h"
#include "engine/reload/page_console.h"
#include "engine/request/request.h"

namespace zelvio::engine {

// Same-origin and inline, so cross-origin isolation headers do not block it. A stylesheet is
// swapped in place; any other change first refetches the changed files past the cache (a reload
// revalidates only the page itself), then reloads. After a lost stream comes back the page
// reloads too: changes may have been missed meanwhile. While the server is away it is asked
// again every 2 s (the first time after 1 s), so a restarted server shows its edits at once.
const char reload_script[] =
    "<script>(function(){"
    "var wait=1000,lost=false;"
    "function same(a,b){try{return decodeURIComponent(a)===decodeURIComponent(b);}catch(e){return a===b;}}"
    "function restyle(path){var found=false;"
    "document.querySelectorAll('link[rel~=\"stylesheet\"]').forEach(function(link){"
    "var url=new URL(link.href,location.href);"
    "if(url.origin===location.origin&&same(url.pathname,path)){found=true;"
    "url.searchParams.set('zelvioreload',Date.now());link.href=url.href;}});return found;}"
    "function changed(e){var paths=e.data.split('\\n'),others=[];"
    "paths.forEach(function(p){if(!/\\.css$/i.test(p))others.push(p);else restyle(p);});"
    "if(others.length===0)return;"
    "Promise.all(others.slice(0,32).filter(function(p){return p!=='*';}).map(function(p){"
    "return fetch(p,{cache:'reload'}).catch(function(){});})).then(function(){location.reload();});}"
    "function open(){var s=new EventSource('" "zelviotestingserver.events" "');"
    "s.onopen=function(){wait=1000;if(lost)location.reload();};"
    "s.addEventListener('change',changed);"
    "s.onerror=function(){s.close();lost=true;setTimeout(open,wait);wait=2000;};}"
    "if(window.EventSource)open();"
    "})();</script>";

namespace {

// Whether the page holds a body end tag ("</body", blanks, ">", any letter case) at `at`.
bool body_end_at(const std::string& page, size_t at) {
    static constexpr char name[] = "</body";
    constexpr size_t name_length = sizeof name - 1;
    if (page.size() - at < name_length) return false;
    for (size_t k = 0; k < name_length; ++k) {
        char c = page[at + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[k]) return false;
    }
    size_t p = at + name_length;
    while (p < page.size() && (page[p] == ' ' || page[p] == '\t' || page[p] == '\r' || page[p] == '\n')) ++p;
    return p < page.size() && page[p] == '>';
}

}  // namespace

void insert_reload_script(std::string* page) {
    size_t at = page->size();
    for (size_t i = page->size(); i-- > 0;) {
        if ((*page)[i] == '<' && body_end_at(*page, i)) {
            at = i;
            break;
        }
    }
    page->insert(at, reload_script);
}

bool load_scripted_page(connection* conn, text_span type, const char* coding_part, const file_info* info,
                        std::string* page) {
    const server_context* ctx = conn->server;
    if (ctx->reload == nullptr && ctx->console_level == 0) return false;
    if (type.size() < 9 || compare_nocase_n(type.data(), "text/html", 9) != 0) return false;
    if (type.size() > 9 && type[9] != ';' && type[9] != ' ') return false;
    // A stored compressed variant would have to be unpacked first: it is sent as it is.
    if (coding_part != nullptr && *coding_part != '\0') return false;
    if (info->size < 0 || info->size > largest_scripted_page) return false;
    page->resize(static_cast<size_t>(info->size));
    if (info->memory_data != nullptr) {
        std::memcpy(page->data(), info->memory_data, page->size());
    } else {
        if (info->descriptor < 0) return false;
        size_t have = 0;
        while (have < page->size()) {
            int64_t n = read_at(info->descriptor, page->data() + have, page->size() - have, static_cast<int64_t>(have));
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
        }
    }
    if (ctx->reload != nullptr) insert_reload_script(page);
    if (ctx->console_level != 0) insert_console_script(page, ctx->console_script);
    return true;
}

void mark_scripted_tag(char* tag, size_t size) {
    size_t n = std::strlen(tag);
    // "\"x.y\"" becomes "\"x.y.live\"": a copy cached from before is never taken for this one.
    if (n < 2 || n + 6 > size || tag[n - 1] != '"') return;
    std::memcpy(tag + n - 1, ".live\"", 7);
}

}  // namespace zelvio::engine
