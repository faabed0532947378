// libFuzzer target for the JSON reader. Besides finding crashes, hangs and
// sanitizer reports it checks what must hold for every input:
// - a fault names a position inside the text (line >= 1, column within it);
// - a generic value that reads writes back, compact and pretty, as valid
//   UTF-8 that reads again to the same text;
// - what read_value accepts, skip_value accepts too;
// - a settings record that reads writes back and reads again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/json_decode.hpp"
#include "util/json_reader.hpp"
#include "util/json_utf8.hpp"
#include "util/json_writer.hpp"

namespace {

using qv::json::Json;
using qv::json::TextReader;

[[noreturn]] void broken(const char* what) {
    __builtin_printf("property broken: %s\n", what);
    std::abort();
}

void check_fault(const TextReader& r, std::string_view text) {
    if (!r.failed()) broken("failure without fault");
    if (r.reason().empty()) broken("empty reason");
    if (!r.has_position()) broken("fault without position");
    if (r.error_line() < 1) broken("line below 1");
    if (r.error_column() > text.size()) broken("column beyond the text");
}

void check_generic(std::string_view text) {
    Json v;
    TextReader r(text);
    bool ok = r.read_value(v) && r.finish();
    TextReader s(text);
    bool skipped = s.skip_value() && s.finish();
    if (!ok) {
        check_fault(r, text);
        return;
    }
    if (!skipped) broken("skip_value refused what read_value accepted");
    for (auto style : {qv::json::Style::Compact, qv::json::Style::Pretty}) {
        std::string out = qv::json::write_json(v, style);
        if (!qv::json::is_valid_utf8(out)) broken("writer produced invalid UTF-8");
        Json again;
        std::string e = qv::json::parse_json_into(out, again);
        if (!e.empty()) broken("written text does not read back");
        if (qv::json::write_json(again, style) != out) broken("round trip changed the text");
    }
}

void check_config(std::string_view text) {
    auto c = qv::config::config_from_json_text(text);
    if (!c.ok()) {
        if (c.error().empty()) broken("empty config error");
        return;
    }
    std::string out = qv::config::write_config_json(*c);
    auto back = qv::config::config_from_json_text(out);
    if (!back.ok()) broken("written config does not read back");
    // An empty voiceId is not written and reads back as the default voice;
    // every other member, and the text after that first pass, must hold.
    std::string again = qv::config::write_config_json(*back);
    if (!c->voice_id.empty() && again != out) broken("config round trip changed the text");
    if (c->voice_id.empty() && back->voice_id != qv::config::default_voice_id()) broken("empty voiceId lost its default");
    auto back2 = qv::config::config_from_json_text(again);
    if (!back2.ok() || qv::config::write_config_json(*back2) != again) broken("config round trip is not stable");
    auto from_value = qv::config::config_from_json_value(qv::config::config_to_json_value(*c));
    if (!from_value.ok()) broken("config value does not read back");
}

void check_typed(std::string_view text) {
    using Shape = std::vector<std::map<std::string, std::optional<double>>>;
    TextReader r(text);
    Shape out;
    if (!qv::json::Decoder<Shape>::read(r, out) || !r.finish()) check_fault(r, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_generic(text);
    check_config(text);
    check_typed(text);
    return 0;
}
