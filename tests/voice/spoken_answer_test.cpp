// The conversational answer's pieces: the weather place and its fetch from a
// loopback stand-in, the action and offer phrases, the time text and the
// backend prompt.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/support/test_env.hpp"
#include "voice/spoken_answer.hpp"

namespace qv::voice {
namespace {

TEST(SpokenAnswer, WeatherPlace) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"what's the weather in new york?", "new york"},
        {"is it going to rain in paris", "paris"},
        {"what's hot in marketing", "marketing"},
        {"weather in ?", std::nullopt},
        {"weather in  ?", ""},
        {"Forecast for Berlin!!", "berlin"},
        {"temp in oslo. weather for rome", "rome"},  // phrases in table order
        {"what's new in marketing", std::nullopt},   // " in " but no weather word
        {"how is the weather", std::nullopt},
    };
    for (const auto& [text, place] : cases) EXPECT_EQ(weather_place(text), place) << text;
    EXPECT_EQ(weather_path("new york"), "/new+york");
    EXPECT_EQ(weather_path(""), "/");
    EXPECT_EQ(weather_path("são paulo/x?"), "/s%C3%A3o+paulo%2Fx%3F");
}

TEST(SpokenAnswer, ActionAndOfferPhrases) {
    const std::pair<const char*, bool> actions[] = {
        {"check my balance", true}, {"Look up the invoice", true}, {"please email Sam", true},
        {"take a picture", true},   {"what's my schedule", true},  {"tell me a joke", false},
        {"what time is it", false}, {"finder", false},             {"find the file", true},
        {"yes", false},
    };
    for (const auto& [text, want] : actions) EXPECT_EQ(has_action_intent(text), want) << text;
    const std::pair<const char*, bool> offers[] = {
        {"Want me to check your calendar?", true}, {"I'll get that started.", true},
        {"Shall I draft it?", true},               {"It is sunny today.", false},
        {"Just say the word.", true},              {"I will be brief", true},
        {"Once you confirm, it goes out.", true},  {"Illustrated.", false},
    };
    for (const auto& [text, want] : offers) EXPECT_EQ(has_offer(text), want) << text;
}

TEST(SpokenAnswer, TimeTextAndPrompt) {
    testing::ScopedEnv tz{{"TZ", "UTC"}};
    const std::regex shape(R"([A-Z][a-z]+day, [A-Z][a-z]+ \d\d, \d{4} \d\d:\d\d (AM|PM) \S+)");
    EXPECT_TRUE(std::regex_match(local_time_text(), shape)) << local_time_text();
    const std::string prompt = cold_spawn_prompt("Nova", "T", " [Live weather data for x: y]", "hi there");
    EXPECT_TRUE(prompt.starts_with("[Voice assistant mode. Your name is Nova. Current local time: T. This is a live"));
    EXPECT_TRUE(prompt.ends_with("what kind of business it is. [Live weather data for x: y]] hi there"));
}

}  // namespace
}  // namespace qv::voice
