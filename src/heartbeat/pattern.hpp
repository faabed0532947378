#pragma once
// Regular expressions of the heartbeat, on PCRE2 with UTF and UCP (so "\s"
// is any Unicode white space) and LF as the only line break (so "." is any
// character but LF and "$" matches before an LF). A pattern is compiled once
// and may be used from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::heartbeat {

class Pattern {
  public:
    // Throws std::invalid_argument when the pattern does not compile.
    explicit Pattern(std::string_view pattern);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Groups of one match: [0] the whole match; a group that took no part is none.
    using Groups = std::vector<std::optional<std::string>>;

    // The leftmost match in `subject`, or none.
    std::optional<Groups> first(std::string_view subject) const;
    // Every match, left to right, without overlap.
    std::vector<Groups> all(std::string_view subject) const;
    // `subject` with every match replaced by nothing.
    std::string remove_all(std::string_view subject) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `s` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace qv::heartbeat
