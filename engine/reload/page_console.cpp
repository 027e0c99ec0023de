// The phone's console (see page_console.h): the page's script, the reserved name's answers, and
// the batches read and handed to the embedder.
#include "engine/reload/page_console.h"

#include <cstring>

#include "engine/connection_state.h"
#include "engine/context.h"
#include "engine/request/answer.h"
#include "engine/request/request.h"

namespace zelvio::engine {

namespace {

// The script, in two parts around whether every console call is sent. Same-origin and inline,
// as the reload script is. It batches what it hears (one request at a time, a few each 200 ms),
// sends what is left with sendBeacon when the page is hidden or goes, keeps at most 1 MiB waiting
// (a line says how many it let go), and leaves the console's own functions working.
constexpr char script_start[] = "<script>(function(){var all=";
constexpr char script_rest[] =
    R"js(,queue=[],held=0,lost=0,sending=false,timer=0,closed=false,hidden=false;)js"
    R"js(var url=location.pathname.replace(/[^\/]*$/,'')+'zelviotestingserver.console';)js"
    R"js(function well(s){s=String(s);try{encodeURIComponent(s);return s;}catch(e){return s.replace(/[\ud800-\udfff]/g,'\ufffd');}})js"
    R"js(function cut(s,n){s=String(s);return s.length>n?s.slice(0,n)+'\u2026':s;})js"
    R"js(function place(u){u=String(u||'');var o=location.origin+'/';return u.indexOf(o)===0?u.slice(o.length-1):u;})js"
    R"js(function node(x){return x.nodeType===1?'<'+x.tagName.toLowerCase()+(x.id?'#'+x.id:'')+'>':String(x.nodeName);})js"
    R"js(function json(v){var seen=[],count=0;try{return cut(JSON.stringify(v,function(k,x){)js"
    R"js(if(++count>1000)return '\u2026';)js"
    R"js(if(typeof x==='bigint')return x+'n';)js"
    R"js(if(typeof x==='function')return 'function '+(x.name||'')+'()';)js"
    R"js(if(x===undefined)return 'undefined';)js"
    R"js(if(x instanceof Error)return String(x);)js"
    R"js(if(typeof Node!=='undefined'&&x instanceof Node&&k!=='')return node(x);)js"
    R"js(if(x&&typeof x==='object'){if(seen.indexOf(x)>=0)return '[Circular]';seen.push(x);})js"
    R"js(return x;}),2000);}catch(e){return String(v);}})js"
    R"js(function frames(stack){return String(stack||'').split('\n').filter(function(l){return /:\d+:\d+\)?\s*$/.test(l);});})js"
    R"js(function frame(line){var m=line&&line.match(/([a-z][a-z0-9+.-]*:\/\/[^\s()@]*?):(\d+):(\d+)\)?\s*$/i);return m?[place(m[1]),+m[2],+m[3]]:['',0,0];})js"
    R"js(function stack(e,text){var f=frames(e&&e.stack).slice(0,5).map(function(l){return l.trim().split(location.origin+'/').join('/');});return f.length?text+'\n'+f.join('\n'):text;})js"
    R"js(function show(v){)js"
    R"js(if(typeof v==='string')return v;)js"
    R"js(if(v instanceof Error)return stack(v,String(v));)js"
    R"js(if(typeof v==='function')return 'function '+(v.name||'')+'()';)js"
    R"js(if(typeof v==='bigint')return v+'n';)js"
    R"js(if(v===null||typeof v!=='object')return String(v);)js"
    R"js(if(typeof Node!=='undefined'&&v instanceof Node)return node(v);)js"
    R"js(return json(v);})js"
    R"js(function format(args){var a=Array.prototype.slice.call(args),out=[];)js"
    R"js(if(typeof a[0]==='string'&&/%[sdifoOc%]/.test(a[0])){out.push(a.shift().replace(/%([sdifoOc%])/g,function(m,c){)js"
    R"js(if(c==='%')return '%';if(!a.length)return m;var v=a.shift();)js"
    R"js(if(c==='c')return '';if(c==='d'||c==='i')return String(parseInt(v,10));if(c==='f')return String(parseFloat(v));)js"
    R"js(return show(v);}));})js"
    R"js(a.forEach(function(v){out.push(show(v));});return out.join(' ');})js"
    R"js(function push(level,text,file,line,column){)js"
    R"js(if(held>1048576){lost++;return;})js"
    R"js(if(lost>0){var n=lost;lost=0;push('warn',n+' console messages were not sent: too many at once','',0,0);})js"
    R"js(var r=[level,cut(location.pathname,1024),cut(file||'',1024),line||0,column||0,cut(text,4096)];)js"
    R"js(held+=r[5].length+64;queue.push(r);)js"
    R"js(if(!timer&&!sending)timer=setTimeout(flush,200);})js"
    R"js(function record(r){return r.map(function(f){return encodeURIComponent(well(f));}).join(' ');})js"
    R"js(function batch(){var body='',n=0;)js"
    R"js(while(n<queue.length){var line=record(queue[n]);if(n>0&&body.length+line.length+1>60000)break;)js"
    R"js(body+=(n>0?'\n':'')+line;held-=queue[n][5].length+64;n++;})js"
    R"js(queue.splice(0,n);return body;})js"
    R"js(function flush(){timer=0;if(sending||!queue.length)return;sending=true;)js"
    R"js(var done=function(){sending=false;if(queue.length)flush();};)js"
    R"js(try{fetch(url,{method:'POST',body:batch(),headers:{'Content-Type':'text/plain'}}).then(done,done);}catch(e){done();}})js"
    R"js(function beacon(){while(queue.length){var body=batch();)js"
    R"js(if(!(navigator.sendBeacon&&navigator.sendBeacon(url,body))){try{fetch(url,{method:'POST',body:body,keepalive:true}).catch(function(){});}catch(e){}}}})js"
    R"js((all?['error','warn','log','info']:['error','warn']).forEach(function(level){var original=console[level];)js"
    R"js(if(typeof original!=='function')return;)js"
    R"js(console[level]=function(){try{var f=frame(frames(new Error().stack)[1]);push(level,format(arguments),f[0],f[1],f[2]);}catch(e){})js"
    R"js(return original.apply(this,arguments);};});)js"
    R"js(function kind(t){var n=t.tagName.toLowerCase();return n==='img'?'image':n==='link'?'stylesheet':/^(video|audio|source|track)$/.test(n)?'media':n;})js"
    R"js(addEventListener('error',function(e){try{var t=e.target;)js"
    R"js(if(t&&t!==window&&t.tagName){var u=place(t.currentSrc||t.src||t.href||'');push('error','failed to load '+kind(t)+' '+u,u,0,0);return;})js"
    R"js(push('error',stack(e.error,String(e.message||'Script error.')),place(e.filename),e.lineno,e.colno);}catch(x){}},true);)js"
    R"js(addEventListener('unhandledrejection',function(e){try{var r=e.reason,f=r instanceof Error?frame(frames(r.stack)[0]):['',0,0];)js"
    R"js(push('error','Uncaught (in promise) '+show(r),f[0],f[1],f[2]);}catch(x){}});)js"
    R"js(addEventListener('pagehide',function(){closed=true;push('closed','','',0,0);beacon();});)js"
    R"js(addEventListener('pageshow',function(e){if(e.persisted){closed=false;push('opened','','',0,0);}});)js"
    R"js(document.addEventListener('visibilitychange',function(){)js"
    R"js(if(document.visibilityState==='hidden'){beacon();setTimeout(function(){if(!closed&&document.visibilityState==='hidden'){hidden=true;push('hidden','','',0,0);beacon();}},0);})js"
    R"js(else if(hidden){hidden=false;push('back','','',0,0);}});)js"
    R"js(push('opened','','',0,0);)js"
    R"js(})();)js"
    "</script>";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; anything else, a stray "%" or "+" included, stays as it is.
std::string decode_field(text_span field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        int high = 0, low = 0;
        if (field[i] == '%' && i + 2 < field.size() + 0 && (high = hex_value(field[i + 1])) >= 0 &&
            (low = hex_value(field[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

// A line or column: digits only, at most seven of them; otherwise 0 (unknown).
int position_field(text_span field) {
    if (field.empty() || field.size() > 7) return 0;
    int value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Cut at a character's start, so that no UTF-8 sequence is broken in two.
void cut_text(std::string* text, size_t most) {
    if (text->size() <= most) return;
    size_t at = most;
    while (at > 0 && (static_cast<unsigned char>((*text)[at]) & 0xC0) == 0x80) --at;
    text->resize(at);
    *text += "\xE2\x80\xA6";
}

bool known_level(const std::string& level) {
    for (const char* name : {"error", "warn", "log", "info", "opened", "hidden", "back", "closed"}) {
        if (level == name) return true;
    }
    return false;
}

void answer_batch(connection* conn) {
    conn->console_reading = false;
    server_context* ctx = conn->server;
    if (ctx->hooks.on_page_console != nullptr) {
        for (const console_record& record : parse_console_batch(conn->console_body)) {
            const page_console_message message{record.level.c_str(), record.page.c_str(), record.file.c_str(),
                                               record.line, record.column, record.text.c_str()};
            ctx->hooks.on_page_console(conn, &message);
        }
    }
    conn->console_body.clear();
    conn->console_body.shrink_to_fit();
    conn->response_status = 204;
    send_formatted(conn, "HTTP/1.1 204 No Content\r\nConnection: %s\r\n%s\r\n",
                   keep_alive_allowed(conn) ? "keep-alive" : "close", ctx->extra_headers.c_str());
}

}  // namespace

bool set_up_page_console(server_context* ctx) {
    const char* value = option_value(ctx, PAGE_CONSOLE);
    if (compare_nocase(value, "no") == 0) {
        ctx->console_level = 0;
    } else if (compare_nocase(value, "yes") == 0) {
        ctx->console_level = 1;
    } else if (compare_nocase(value, "all") == 0) {
        ctx->console_level = 2;
    } else {
        log_server_error(ctx, "page_console: %s: use yes, all or no", value);
        return false;
    }
    if (ctx->console_level != 0) ctx->console_script = console_script(ctx->console_level == 2);
    return true;
}

std::vector<console_record> parse_console_batch(text_span body) {
    std::vector<console_record> records;
    while (!body.empty()) {
        size_t end = body.find('\n');
        text_span line = body.substr(0, end);
        body.remove_prefix(end == text_span::npos ? body.size() : end + 1);
        text_span fields[6];
        size_t count = 0;
        while (count < 6) {
            size_t blank = line.find(' ');
            fields[count++] = line.substr(0, blank);
            if (blank == text_span::npos) {
                line = {};
                break;
            }
            line.remove_prefix(blank + 1);
        }
        if (count != 6 || !line.empty()) continue;
        console_record record;
        record.level = decode_field(fields[0]);
        if (!known_level(record.level)) continue;
        record.page = decode_field(fields[1]);
        record.file = decode_field(fields[2]);
        record.line = position_field(fields[3]);
        record.column = position_field(fields[4]);
        record.text = decode_field(fields[5]);
        // The page and file name where a message came from: a path or URL, not a text of its own.
        cut_text(&record.page, most_console_text);
        cut_text(&record.file, most_console_text);
        cut_text(&record.text, most_console_text);
        records.push_back(std::move(record));
    }
    return records;
}

bool is_console_request(const connection* conn) {
    const char* uri = conn->request.uri;
    if (uri == nullptr) return false;
    const char* last = std::strrchr(uri, '/');
    return last != nullptr && std::strcmp(last + 1, console_name) == 0;
}

bool answer_console_request(connection* conn) {
    server_context* ctx = conn->server;
    if (std::strcmp(conn->request.method, "POST") != 0) {
        // A HEAD answer gives the length the body would have, and no body.
        static constexpr char body[] = "Error 405: Method Not Allowed\nUse POST\n";
        const bool head = std::strcmp(conn->request.method, "HEAD") == 0;
        conn->response_status = 405;
        send_formatted(conn,
                       "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: %d\r\nConnection: %s\r\n%s\r\n%s",
                       static_cast<int>(sizeof body - 1), keep_alive_allowed(conn) ? "keep-alive" : "close",
                       ctx->extra_headers.c_str(), head ? "" : body);
        if (!head) conn->bytes_sent += static_cast<int64_t>(sizeof body - 1);
        return false;
    }
    if (conn->content_length < 0) {
        send_error_response(conn, 411, "Length Required", "%s", "");
        return false;
    }
    if (conn->content_length > most_console_batch) {
        send_error_response(conn, closing::after, 413, "Content Too Large", "A batch is at most %d bytes",
                            static_cast<int>(most_console_batch));
        return false;
    }
    int64_t buffered = conn->io.data_len - conn->request_len - conn->body_consumed;
    if (buffered > conn->content_length - conn->body_consumed) buffered = conn->content_length - conn->body_consumed;
    conn->console_body.assign(conn->io.buffer + conn->request_len + conn->body_consumed, static_cast<size_t>(buffered));
    conn->body_consumed += buffered;
    if (conn->body_consumed < conn->content_length) {
        if (const char* expect = find_header(conn, "Expect")) {
            if (compare_nocase(expect, "100-continue") != 0) {
                send_error_response(conn, closing::after, 417, "Expectation Failed", "%s", "");
                return false;
            }
            send_formatted(conn, "%s", "HTTP/1.1 100 Continue\r\n\r\n");
        }
    }
    if (conn->body_consumed == conn->content_length) {
        answer_batch(conn);
        return false;
    }
    if (conn->io.on_poller) {
        conn->console_reading = true;  // the poller reads on, within the wait's deadline
        return true;
    }
    // A worker or a seam: the blocking reads share the one deadline of the whole batch.
    const int timeout_ms = conn->io.seam == nullptr ? ctx->request_timeout_ms : 0;
    conn->io.read_deadline_ms = timeout_ms > 0 ? steady_milliseconds() + timeout_ms : 0;
    char chunk[8192];
    while (conn->body_consumed < conn->content_length) {
        int64_t left = conn->content_length - conn->body_consumed;
        int n = receive_data(conn, chunk, left < static_cast<int64_t>(sizeof chunk) ? static_cast<int>(left) : static_cast<int>(sizeof chunk));
        if (n <= 0 || ctx->run_state == server_run_state::cut) break;
        conn->console_body.append(chunk, static_cast<size_t>(n));
        conn->body_consumed += n;
    }
    conn->io.read_deadline_ms = 0;
    if (conn->body_consumed < conn->content_length) {
        conn->console_body.clear();
        send_error_response(conn, closing::after, 408, "Request Timeout", "%s", "");
        return false;
    }
    answer_batch(conn);
    return false;
}

connection_wait step_console_batch(connection* conn) {
    // A "100 Continue" goes out before the body can come.
    flush_result flushed = flush_answer(conn);
    if (flushed == flush_result::broken) return connection_wait::close;
    if (flushed == flush_result::waiting) {
        return conn->io.tls_object != nullptr && conn->io.tls_wait == ready_read ? connection_wait::read : connection_wait::write;
    }
    char chunk[8192];
    while (conn->body_consumed < conn->content_length) {
        int64_t left = conn->content_length - conn->body_consumed;
        int64_t n = transport_receive_now(&conn->io, chunk, left < static_cast<int64_t>(sizeof chunk) ? static_cast<int>(left) : static_cast<int>(sizeof chunk));
        if (n == io_would_block) {
            return conn->io.tls_object != nullptr && conn->io.tls_wait == ready_write ? connection_wait::write : connection_wait::read;
        }
        if (n <= 0) return connection_wait::close;  // the page went away mid-batch
        conn->console_body.append(chunk, static_cast<size_t>(n));
        conn->body_consumed += n;
    }
    answer_batch(conn);
    return connection_wait::write;
}

std::string console_script(bool every_call) {
    return std::string(script_start) + (every_call ? "true" : "false") + script_rest;
}

namespace {

// Whether the page holds the tag "<NAME" (any letter case) followed by a blank, "/" or ">" at `at`.
bool tag_at(const std::string& page, size_t at, const char* name) {
    size_t n = std::strlen(name);
    if (page.size() - at < n + 2 || page[at] != '<') return false;
    if (compare_nocase_n(page.data() + at + 1, name, n) != 0) return false;
    char next = page[at + 1 + n];
    return next == '>' || next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '/';
}

// Where the tag that starts at `at` ends (after its ">"), or npos.
size_t tag_end(const std::string& page, size_t at) {
    size_t close = page.find('>', at);
    return close == std::string::npos ? close : close + 1;
}

}  // namespace

void insert_console_script(std::string* page, const std::string& script) {
    const std::string& text = *page;
    // A charset declaration must stay within the first 1024 bytes, where browsers look for it:
    // the script goes after it when there is one, else after <head>, else after <html>, else
    // after a doctype (a script before it would switch the page to quirks mode), else first.
    size_t scan = text.size() < 1024 ? text.size() : 1024;
    size_t after_meta = std::string::npos, after_head = std::string::npos, after_html = std::string::npos;
    size_t after_doctype = std::string::npos;
    for (size_t i = 0; i < scan; ++i) {
        if (text[i] != '<') continue;
        if (tag_at(text, i, "meta")) {
            size_t end = tag_end(text, i);
            if (end == std::string::npos) break;
            std::string tag = text.substr(i, end - i);
            for (char& c : tag) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (tag.find("charset") != std::string::npos) after_meta = end;
        } else if (after_head == std::string::npos && tag_at(text, i, "head")) {
            after_head = tag_end(text, i);
        } else if (after_html == std::string::npos && tag_at(text, i, "html")) {
            after_html = tag_end(text, i);
        } else if (after_doctype == std::string::npos && i + 9 <= text.size() &&
                   compare_nocase_n(text.data() + i, "<!doctype", 9) == 0) {
            after_doctype = tag_end(text, i);
        }
    }
    size_t at = 0;
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;  // after a byte order mark
    for (size_t place : {after_meta, after_head, after_html, after_doctype}) {
        if (place != std::string::npos) {
            at = place;
            break;
        }
    }
    page->insert(at, script);
}

}  // namespace zelvio::engine
