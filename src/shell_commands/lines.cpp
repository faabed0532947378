/*
 * Trims text and cuts it into lines without copying: the results are views into the caller's text,
 * which must outlive them.
 */
#include "shell_commands/lines.hpp"

#include "util/unicode.hpp"

namespace qv::shell_commands {

std::string_view trim_unicode(std::string_view s) { return unicode::trim_white_space(s); }

// "a\r\n\nb" gives "a", "" and "b"; empty text gives no lines. A last piece without a line feed is
// kept as it is, including a carriage return at its end.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        if (nl == std::string_view::npos) {
            out.push_back(s.substr(pos));
            break;
        }
        std::string_view line = s.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

}  // namespace qv::shell_commands
