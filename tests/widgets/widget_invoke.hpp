#pragma once
// Calls a widget command through the program's own router and command table.
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/router.hpp"

namespace qv::widgets {

struct Reply {
    bool ok = false;
    std::string text;  // the answer's JSON text as the page gets it
    nlohmann::json value() const { return nlohmann::json::parse(text); }
    std::string error() const {
        return ok ? "<ok: " + text + ">" : nlohmann::json::parse(text).get<std::string>();
    }
};

inline Reply invoke(const std::string& name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    router::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.reply = [promise](bool ok, router::Answer a) { promise->set_value({ok, a.write()}); };
    EXPECT_TRUE(router::route_command(router::command_table(), nullptr, std::move(c))) << name;
    return promise->get_future().get();
}

// The headers among `names` in the order the request carried them.
inline std::vector<std::string> ours_in_order(const std::vector<std::string>& all,
                                              const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : all)
        for (const auto& want : names)
            if (n == want) out.push_back(n);
    return out;
}

// `expected` is the answer's JSON text, or "!" and the error sentence, where
// a final "*" makes the rest a prefix.
inline void expect_outcome(const Reply& r, const std::string& expected, const std::string& what) {
    if (expected.empty() || expected[0] != '!') {
        EXPECT_TRUE(r.ok) << what << ": " << r.text;
        EXPECT_EQ(r.text, expected) << what;
    } else if (expected.back() == '*') {
        const std::string prefix = expected.substr(1, expected.size() - 2);
        EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << what << ": " << r.error();
    } else {
        EXPECT_EQ(r.error(), expected.substr(1)) << what;
    }
}

inline std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace qv::widgets
