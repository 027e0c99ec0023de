// Suggestions for misspelled options: the closest known option by edit distance, where the option
// part (up to its "=") is compared and the value the user gave is kept.
#include "launcher/option_suggestions.h"

#include <algorithm>
#include <string_view>

#include "launcher/command_line.h"
#include "launcher/console_text.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }


struct suggestion {
    std::string text;
    size_t distance = SIZE_MAX;        // of the option parts
    size_t whole_distance = SIZE_MAX;  // of the whole texts, between options as close
};

// "-isolaton=true" is "-isolaton=" with the value "true"; "-help" is all option part.
std::string option_part(const std::string& text) {
    const size_t equals = text.find('=');
    return equals == std::string::npos ? text : text.substr(0, equals + 1);
}

suggestion closest_option(const std::string& arg) {
    const std::string name = option_part(arg);
    const std::string value = arg.substr(name.size());
    suggestion best;
    for (const known_option& option : known_options()) {
        const std::string text(option.text);
        // An option that takes a value keeps the user's ("-isolation=true"); one of a few fixed
        // values is offered whole, the value nearest the user's first ("-nocache=off").
        const size_t distance = option_distance(name, option_part(text));
        const size_t whole = option.takes_value ? 0 : option_distance(arg, text);
        if (distance < best.distance || (distance == best.distance && whole < best.whole_distance)) {
            best = {option.takes_value ? text + value : text, distance, whole};
        }
    }
    return best;
}

}  // namespace

size_t option_distance(const std::string& a, const std::string& b) {
    // Three rows of the table are enough for a swap of neighbours.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        before.swap(previous);
        previous.swap(current);
    }
    return previous[b.size()];
}

std::vector<std::string> unknown_option_lines(int argc, const char* const* argv) {
    const std::vector<known_option> options = known_options();
    std::vector<std::string> seen;
    std::vector<std::string> lines;
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string arg = argv[i];
        const bool known = std::any_of(options.begin(), options.end(), [&](const known_option& option) {
            return option.takes_value ? std::string_view(arg).starts_with(option.text) : arg == option.text;
        });
        if (known || std::find(seen.begin(), seen.end(), arg) != seen.end()) continue;
        seen.push_back(arg);
        std::string line = "WARNING: unknown option " + one_line(arg);
        const suggestion best = closest_option(arg);
        // Within a third of the option part's length: "-x" is not taken for "-q".
        const size_t allowed = option_part(arg).size() / 3;
        if (best.distance <= allowed) line += " (did you mean " + one_line(best.text) + "?)";
        lines.push_back(line + "\n");
    }
    return lines;
}
