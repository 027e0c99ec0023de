// The client access list ("+x.x.x.x[/n]" and "-x.x.x.x[/n]" items, the last match decides) and the
// access log in the combined format.
#include "engine/security/access_control.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.h"
#include "engine/file_access.h"
#include "engine/request/request.h"
#include "engine/text.h"

namespace zelvio::engine {

namespace {


// A decoded URI can hold any byte, "%0a" included; written raw it could forge log lines or reach a
// terminal that shows the log. Control bytes, C0 and C1, are written as \xHH. A '"' would end a
// quoted field early and let the rest pose as the status and size, so '"' and '\' get a
// backslash, as other writers of the combined format do.
std::string log_safe(const char* text) {
    std::string out;
    if (text != nullptr) append_log_text(out, text, control_byte_form::backslash_x_lower, "\"\\");
    return out;
}

}  // namespace

int parse_subnet(const char* text, uint32_t* network, uint32_t* mask) {
    long long parts[4];
    long long prefix = 32;
    const char* end = scan_dotted_quad(text, parts, scan_integer);
    if (end == nullptr) return 0;
    if (*end == '/') {
        // A slash without a number leaves the address on its own, as a host.
        const char* after = scan_integer(end + 1, &prefix);
        if (after != nullptr) {
            end = after;
        } else {
            prefix = 32;
        }
    }
    uint32_t address = 0;
    for (long long part : parts) {
        if (part < 0 || part > 255) return 0;
        address = (address << 8) | static_cast<uint32_t>(part);
    }
    if (prefix < 0 || prefix > 32) return 0;
    *network = address;
    *mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
    return static_cast<int>(end - text);
}

namespace {

// The items of a list ("+x.x.x.x[/n]" or "-x.x.x.x[/n]", comma-separated); false when one is malformed.
bool parse_access_list(const char* list, std::vector<access_rule>* rules) {
    for (const char* item = list; *item != '\0';) {
        access_rule rule{*item == '+', 0, 0};
        if ((*item != '+' && *item != '-') || parse_subnet(item + 1, &rule.network, &rule.mask) == 0) return false;
        rules->push_back(rule);
        while (*item != '\0' && *item != ',') ++item;
        if (*item == ',') ++item;
    }
    return true;
}

// The last rule that matches decides; with a list, a client that matches none is refused.
access_verdict verdict_of(const std::vector<access_rule>& rules, uint32_t client_address) {
    bool allow = false;
    for (const access_rule& rule : rules) {
        if ((client_address & rule.mask) == rule.network) allow = rule.allow;
    }
    return allow ? access_verdict::allowed : access_verdict::denied;
}

}  // namespace

access_verdict check_access_list_text(const char* list, uint32_t client_address) {
    if (list == nullptr) return access_verdict::allowed;
    std::vector<access_rule> rules;
    if (!parse_access_list(list, &rules)) return access_verdict::malformed;
    return verdict_of(rules, client_address);
}

bool set_up_access_list(server_context* ctx) {
    const char* list = option_value(ctx, ACCESS_CONTROL_LIST);
    ctx->access_list_set = list != nullptr;
    try {
        if (list == nullptr || parse_access_list(list, &ctx->access_rules)) return true;
    } catch (const std::bad_alloc&) {
        log_server_error(ctx, "%s", "access_control_list: out of memory");
        return false;
    }
    log_server_error(ctx, "subnet must be [+|-]x.x.x.x[/x]");
    return false;
}

access_verdict check_access_list(const server_context* ctx, uint32_t client_address) {
    if (!ctx->access_list_set) return access_verdict::allowed;
    return verdict_of(ctx->access_rules, client_address);
}

void write_access_log(const connection* conn) {
    const char* file_name = option_value(conn->server, ACCESS_LOG_FILE);
    if (file_name == nullptr) return;
    opened_file log(std::fopen(file_name, "a+"));
    FILE* file = log.stream();
    if (file == nullptr) return;

    char time_text[64] = "";
    struct tm local {};
    // The offset comes from the platform layer: the Windows runtime writes the zone's name for "%z".
    if (to_local_time(conn->start_time, &local)) {
        size_t length = std::strftime(time_text, sizeof time_text, "%d/%b/%Y:%H:%M:%S ", &local);
        time_zone_offset_text(conn->start_time, time_text + length, sizeof time_text - length);
    }
    char address[20];
    ipv4_text(conn->request.peer_address, address, sizeof address);
    const http_request& request = conn->request;
    // The user name stands unquoted, but a quote in it could still pose as the start of the request field.
    std::string user = request.user_name != nullptr ? log_safe(request.user_name) : "-";
    std::string uri = request.uri != nullptr ? log_safe(request.uri) : "-";
    const char* referrer = find_header(conn, "Referer");
    const char* agent = find_header(conn, "User-Agent");
    {
        std::lock_guard<std::mutex> guard(log_lock);
        std::fprintf(file, "%s - %s [%s] \"%s %s HTTP/%s\" %d %lld", address, user.c_str(), time_text,
                     request.method != nullptr ? request.method : "-", uri.c_str(),
                     request.version != nullptr ? request.version : "", conn->response_status,
                     static_cast<long long>(conn->bytes_sent));
        if (referrer != nullptr) {
            std::fprintf(file, " \"%s\"", log_safe(referrer).c_str());
        } else {
            std::fputs(" -", file);
        }
        if (agent != nullptr) {
            std::fprintf(file, " \"%s\"", log_safe(agent).c_str());
        } else {
            std::fputs(" -", file);
        }
        std::fputc('\n', file);
        std::fflush(file);
    }
}

}  // namespace zelvio::engine
