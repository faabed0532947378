// The conversational answer's pieces: the weather place and its fetch from a
// loopback stand-in, the action and offer phrases, the time text and the
// backend prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/support/test_env.hpp"
#include "tools/support/test_tls.hpp"
#include "voice/spoken_answer.hpp"
#include "voice/voice_support.hpp"

namespace qv::voice {
namespace {

// Checks the pieces of a conversational answer one by one, without running a conversation. A place
// cut from the utterance becomes an escaped request path, and the fetch test serves paths of that
// same form over TLS. The phrase tests cover requests for action and offers made by the assistant.
// The time text and the weather text are both inputs of the prompt checked last. Environment
// settings are held by objects local to each test.
TEST(SpokenAnswer, WeatherPlace) {
    // Places come back lower-cased and without closing marks. An empty string and nullopt are
    // different results: the first is a place with no name, which maps to the path "/", the second
    // means no weather question was found.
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
    // Spaces become "+", and other special bytes are percent-encoded one by one, so the two-byte
    // "ã" gives %C3%A3. Escaping "/" and "?" keeps the place from adding a path segment or
    // starting the query.
    EXPECT_EQ(weather_path("new york"), "/new+york");
    EXPECT_EQ(weather_path(""), "/");
    EXPECT_EQ(weather_path("são paulo/x?"), "/s%C3%A3o+paulo%2Fx%3F");
}

// The weather service's stand-in answers paths with the fixed query; a path
// it does not know gets a 404.
TEST(SpokenAnswer, WeatherFetch) {
    // The service matches path and query together, so a changed format would turn the successful
    // cases into 404s.
    const std::string query = "?format=%C+%t+%h+%w";
    testing::FakeHub service({
        {"/new+york" + query, {{"body", "  Sunny +21\u00b0C 40% \u219210km/h\n"}}},
        {"/marketing" + query, {{"body", "Unknown location; please try ~40.7,-74.0"}}},
        {"/s%C3%A3o+paulo" + query, {{"body", "Clear +25\u00b0C"}}},
        {"/" + query, {{"body", "Partly cloudy +9\u00b0C"}}},
        {"/blank" + query, {{"body", " \n"}}},
        {"/broken" + query, {{"status", 503}, {"body", "Rain +10C"}}},
        {"/slow" + query, {{"delay_head_ms", 3000}, {"body", "Late"}}},
    });
    // The 500 ms limit has to stay well below the 3000 ms delay of the slow path, or that case
    // would return its body.
    testing::ScopedEnv env{{"QV_WEATHER_SERVICE_URL", service.url("/")},
                           {"QV_WEATHER_CA_FILE", testing::test_tls().ca_cert.string()},
                           {"QV_WEATHER_TIMEOUT_MS", "500"}};
    // Good bodies are trimmed. The failures all collapse to nullopt: an "Unknown location" text, a
    // blank body, a 503 whose body reads like weather, an unknown path and a late reply.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"new york", "Sunny +21\u00b0C 40% \u219210km/h"},
        {"marketing", std::nullopt},
        {"s\u00e3o paulo", "Clear +25\u00b0C"},
        {"", "Partly cloudy +9\u00b0C"},
        {"blank", std::nullopt},
        {"broken", std::nullopt},
        {"nowhere", std::nullopt},
        {"slow", std::nullopt},  // the time-out
    };
    for (const auto& [place, want] : cases) EXPECT_EQ(fetch_weather(place), want) << place;
    // Eight lookups made eight requests, so failures are not retried. The same count at the end
    // shows that the later two calls never reached this service.
    EXPECT_EQ(service.requests(), 8);

    // Plain HTTP is refused, and no service set leaves the weather out.
    env.set("QV_WEATHER_SERVICE_URL", "http://127.0.0.1:9/");
    EXPECT_EQ(fetch_weather("new york"), std::nullopt);
    env.unset("QV_WEATHER_SERVICE_URL");
    EXPECT_EQ(fetch_weather("new york"), std::nullopt);
    EXPECT_EQ(service.requests(), 8);
}

TEST(SpokenAnswer, ActionAndOfferPhrases) {
    // Case is ignored, but a word must match whole: "find the file" asks for action, "finder" does
    // not.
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

// The time text ends in the offset from UTC, never the zone's abbreviation.
TEST(SpokenAnswer, TimeTextEndsInTheUtcOffset) {
    using std::chrono::minutes;
    // 2026-03-01T09:15:02Z.
    const auto at = std::chrono::system_clock::from_time_t(1772356502);
    // The sign covers hours and minutes together, so -210 is -03:30. At -600 the date falls back
    // into February, and -555 lands on midnight, written 12:00 AM.
    const std::pair<minutes, const char*> cases[] = {
        {minutes(0), "Sunday, March 01, 2026 09:15 AM +00:00"},
        {minutes(330), "Sunday, March 01, 2026 02:45 PM +05:30"},
        {minutes(-210), "Sunday, March 01, 2026 05:45 AM -03:30"},
        {minutes(-600), "Saturday, February 28, 2026 11:15 PM -10:00"},
        {minutes(825), "Sunday, March 01, 2026 11:00 PM +13:45"},
        {minutes(-555), "Sunday, March 01, 2026 12:00 AM -09:15"},
    };
    for (const auto& [offset, want] : cases)
        EXPECT_EQ(time_text(at, offset), want) << offset.count();
    // The local clock's zone, by a name that must not show.
    testing::ScopedEnv tz{{"TZ", "XYZ-05:30"}};
    // POSIX TZ offsets count westward, so "XYZ-05:30" is a zone ahead of UTC and must print as
    // +05:30. One call is kept so that both checks see the same text.
    const std::string local = local_time_text();
    EXPECT_TRUE(local.ends_with(" PM +05:30") || local.ends_with(" AM +05:30")) << local;
    EXPECT_EQ(local.find("XYZ"), std::string::npos) << local;
}

TEST(SpokenAnswer, TimeTextAndPrompt) {
    testing::ScopedEnv tz{{"TZ", "UTC"}};
    const std::regex shape(R"([A-Z][a-z]+day, [A-Z][a-z]+ \d\d, \d{4} \d\d:\d\d (AM|PM) \S+)");
    EXPECT_TRUE(std::regex_match(local_time_text(), shape)) << local_time_text();
    // The weather text brings its own leading space and brackets and goes inside the prompt's
    // outer bracket, which is why the expected ending has "]]" before the utterance.
    const std::string prompt = cold_spawn_prompt("Nova", "T", " [Live weather data for x: y]", "hi there");
    EXPECT_TRUE(prompt.starts_with("[Voice assistant mode. Your name is Nova. Current local time: T. This is a live"));
    EXPECT_TRUE(prompt.ends_with("what kind of business it is. [Live weather data for x: y]] hi there"));
}

}  // namespace
}  // namespace qv::voice
