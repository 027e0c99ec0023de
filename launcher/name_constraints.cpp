// Name constraints of the local certificate authority: the subtrees, their DER form and matching.
#include "launcher/name_constraints.h"

#include <cctype>
#include <cstdlib>

namespace {

// DER tags: SEQUENCE, the two lists of subtrees ([0] and [1], constructed) and the GeneralName
// choices used here (dNSName [2], iPAddress [7], both primitive).
constexpr uint8_t tag_sequence = 0x30;
constexpr uint8_t tag_permitted = 0xa0;
constexpr uint8_t tag_excluded = 0xa1;
constexpr uint8_t tag_dns_name = 0x82;
constexpr uint8_t tag_ip_address = 0x87;

void append_length(std::vector<uint8_t>* out, size_t length) {
    if (length < 0x80) {
        out->push_back(static_cast<uint8_t>(length));
        return;
    }
    std::vector<uint8_t> bytes;
    for (size_t n = length; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<uint8_t>(n & 0xff));
    out->push_back(static_cast<uint8_t>(0x80 | bytes.size()));
    out->insert(out->end(), bytes.begin(), bytes.end());
}

void append_element(std::vector<uint8_t>* out, uint8_t tag, const std::vector<uint8_t>& content) {
    out->push_back(tag);
    append_length(out, content.size());
    out->insert(out->end(), content.begin(), content.end());
}

std::vector<uint8_t> subtree(uint8_t tag, const std::vector<uint8_t>& base) {
    std::vector<uint8_t> name;
    append_element(&name, tag, base);
    std::vector<uint8_t> out;
    append_element(&out, tag_sequence, name);
    return out;
}

// One element at `at`: its tag and content; false when it runs past the end.
struct element {
    uint8_t tag = 0;
    size_t begin = 0;  // of the content
    size_t end = 0;
};
bool read_element(const std::vector<uint8_t>& der, size_t at, size_t limit, element* out) {
    if (at + 2 > limit) return false;
    out->tag = der[at];
    size_t length = der[at + 1];
    size_t begin = at + 2;
    if (length & 0x80) {
        const size_t count = length & 0x7f;
        if (count == 0 || count > 4 || begin + count > limit) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = length << 8 | der[begin + i];
        begin += count;
    }
    if (length > limit - begin) return false;
    out->begin = begin;
    out->end = begin + length;
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// As verifiers read a DNS subtree: "a.b" is itself and every name below it; ".a.b" only below.
bool in_subtree(const std::string& name, const std::string& base) {
    if (base.empty()) return true;
    if (base.front() == '.') return name.size() > base.size() && name.ends_with(base);
    return name == base || (name.size() > base.size() && name.ends_with(base) && name[name.size() - base.size() - 1] == '.');
}

address_range range(const char* address, int prefix) {
    address_range r;
    r.address = address_bytes(address);
    r.mask.assign(r.address.size(), 0);
    for (int bit = 0; bit < prefix; ++bit) r.mask[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    return r;
}

bool parse_ipv4(const std::string& text, uint8_t* out) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        size_t digits = 0;
        int value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 4) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        // No empty part, no leading zero (some readers take it as octal), nothing over 255.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[at - digits] == '0')) return false;
        out[part] = static_cast<uint8_t>(value);
    }
    return at == text.size();
}

bool parse_ipv6(const std::string& text, uint8_t* out) {
    std::vector<uint16_t> head, tail;
    bool compressed = false;
    size_t at = 0;
    if (text.starts_with("::")) {
        compressed = true;
        at = 2;
    }
    while (at < text.size()) {
        std::vector<uint16_t>& groups = compressed ? tail : head;
        // A dotted IPv4 tail stands for the last two groups.
        const size_t next_colon = text.find(':', at);
        if (next_colon == std::string::npos && text.find('.', at) != std::string::npos) {
            uint8_t v4[4];
            if (!parse_ipv4(text.substr(at), v4)) return false;
            groups.push_back(static_cast<uint16_t>(v4[0] << 8 | v4[1]));
            groups.push_back(static_cast<uint16_t>(v4[2] << 8 | v4[3]));
            at = text.size();
            break;
        }
        size_t digits = 0;
        unsigned value = 0;
        while (at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at]))) {
            if (++digits > 4) return false;
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
            value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++at;
        }
        if (digits == 0) return false;
        groups.push_back(static_cast<uint16_t>(value));
        if (at == text.size()) break;
        if (text[at] != ':') return false;
        ++at;
        if (at < text.size() && text[at] == ':') {
            if (compressed) return false;
            compressed = true;
            ++at;
        } else if (at == text.size()) {
            return false;
        }
    }
    const size_t total = head.size() + tail.size();
    if (compressed ? total > 7 : total != 8) return false;
    std::vector<uint16_t> all = head;
    all.resize(8 - tail.size(), 0);
    all.insert(all.end(), tail.begin(), tail.end());
    for (size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(all[i] & 0xff);
    }
    return true;
}

}  // namespace

std::vector<uint8_t> address_bytes(const std::string& address) {
    std::vector<uint8_t> out(4);
    if (parse_ipv4(address, out.data())) return out;
    out.assign(16, 0);
    if (address.find(':') != std::string::npos && parse_ipv6(address, out.data())) return out;
    return {};
}

name_constraints local_network_constraints(const std::string& host_name) {
    name_constraints c;
    c.permitted_names = {"localhost", ".local", "home.arpa", ".internal", ".lan"};
    const std::string host = lower(host_name);
    bool covered = host.empty();
    for (const std::string& base : c.permitted_names) {
        // Also a host name above one of ours ("lan", "arpa"): excluding the names below it would
        // take theirs away.
        const std::string plain = base.front() == '.' ? base.substr(1) : base;
        covered = covered || in_subtree(host, base) || in_subtree(plain, host);
    }
    if (!covered) {
        // The computer itself, not the names below it: a computer named "dev" must not make the
        // authority one for every site under that top-level domain.
        c.permitted_names.push_back(host);
        c.excluded_names.push_back("." + host);
    }
    c.permitted_addresses = {
        range("127.0.0.0", 8),   range("10.0.0.0", 8),     range("172.16.0.0", 12), range("192.168.0.0", 16),
        range("169.254.0.0", 16), range("100.64.0.0", 10), range("::1", 128),       range("fc00::", 7),
        range("fe80::", 10),
    };
    return c;
}

std::vector<uint8_t> encode_name_constraints(const name_constraints& constraints) {
    std::vector<uint8_t> permitted, excluded;
    auto add_name = [](std::vector<uint8_t>* list, const std::string& name) {
        const std::vector<uint8_t> s = subtree(tag_dns_name, std::vector<uint8_t>(name.begin(), name.end()));
        list->insert(list->end(), s.begin(), s.end());
    };
    for (const std::string& name : constraints.permitted_names) add_name(&permitted, name);
    for (const address_range& r : constraints.permitted_addresses) {
        std::vector<uint8_t> base = r.address;
        base.insert(base.end(), r.mask.begin(), r.mask.end());
        const std::vector<uint8_t> s = subtree(tag_ip_address, base);
        permitted.insert(permitted.end(), s.begin(), s.end());
    }
    for (const std::string& name : constraints.excluded_names) add_name(&excluded, name);
    std::vector<uint8_t> content;
    if (!permitted.empty()) append_element(&content, tag_permitted, permitted);
    if (!excluded.empty()) append_element(&content, tag_excluded, excluded);
    std::vector<uint8_t> out;
    append_element(&out, tag_sequence, content);
    return out;
}

bool decode_name_constraints(const std::vector<uint8_t>& der, name_constraints* out) {
    *out = {};
    element whole;
    if (!read_element(der, 0, der.size(), &whole) || whole.tag != tag_sequence || whole.end != der.size()) return false;
    for (size_t at = whole.begin; at < whole.end;) {
        element list;
        if (!read_element(der, at, whole.end, &list) || (list.tag != tag_permitted && list.tag != tag_excluded)) {
            return false;
        }
        for (size_t s = list.begin; s < list.end;) {
            element tree, base;
            if (!read_element(der, s, list.end, &tree) || tree.tag != tag_sequence ||
                !read_element(der, tree.begin, tree.end, &base)) {
                return false;
            }
            const std::vector<uint8_t> bytes(der.begin() + static_cast<std::ptrdiff_t>(base.begin),
                                             der.begin() + static_cast<std::ptrdiff_t>(base.end));
            if (base.tag == tag_dns_name) {
                (list.tag == tag_permitted ? out->permitted_names : out->excluded_names)
                    .push_back(lower(std::string(bytes.begin(), bytes.end())));
            } else if (base.tag == tag_ip_address && list.tag == tag_permitted && (bytes.size() == 8 || bytes.size() == 32)) {
                const size_t half = bytes.size() / 2;
                out->permitted_addresses.push_back(
                    {std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(half)),
                     std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(half), bytes.end())});
            } else {
                // A kind of subtree this program never writes: the authority is not one of ours.
                return false;
            }
            s = tree.end;
        }
        at = list.end;
    }
    return true;
}

bool permits_name(const name_constraints& constraints, const std::string& name) {
    const std::string n = lower(name);
    for (const std::string& base : constraints.excluded_names) {
        if (in_subtree(n, base)) return false;
    }
    if (constraints.permitted_names.empty()) return true;
    for (const std::string& base : constraints.permitted_names) {
        if (in_subtree(n, base)) return true;
    }
    return false;
}

bool permits_address(const name_constraints& constraints, const std::string& address) {
    const std::vector<uint8_t> bytes = address_bytes(address);
    if (bytes.empty()) return false;
    if (constraints.permitted_addresses.empty()) return true;
    for (const address_range& r : constraints.permitted_addresses) {
        if (r.address.size() != bytes.size()) continue;
        bool inside = true;
        for (size_t i = 0; i < bytes.size() && inside; ++i) inside = (bytes[i] & r.mask[i]) == (r.address[i] & r.mask[i]);
        if (inside) return true;
    }
    return false;
}
