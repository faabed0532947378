// The hardware commands. All are synchronous and never fail: the survey
// falls back to defaults wherever the system says nothing.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "hardware/survey.hpp"

namespace qv::hardware {

using router::Invocation;
using router::Json;
using router::Kind;

void register_commands(router::CommandTable& t) {
    t.add("detect_system_hardware", Kind::Sync,
          [](Invocation&) -> Result<Json> { return to_json(survey_hardware()); });
    t.add("get_model_recommendation", Kind::Sync,
          [](Invocation&) -> Result<Json> { return to_json(recommend_model(survey_hardware())); });
    t.add("detect_hardware_and_recommend", Kind::Sync, [](Invocation&) -> Result<Json> {
        const HardwareInfo hw = survey_hardware();
        const Json advice = to_json(recommend_model(hw));
        return Json{{"hardware", to_json(hw)},
                    {"recommendation", advice},
                    {"tiers", {{"primary", advice}, {"analytical", advice}, {"operative", advice}}}};
    });
    t.add("get_system_metrics", Kind::Sync, [](Invocation&) -> Result<Json> {
        return to_json(measure_system_metrics(platform::SystemInfo::host()));
    });
    // The survey waits for the graphics driver and the metrics sample the
    // processor for a quarter of a second: off the window's loop.
    t.set_dispatch({"detect_system_hardware", "get_model_recommendation",
                    "detect_hardware_and_recommend", "get_system_metrics"},
                   router::Dispatch::off_main_loop());
}

}  // namespace qv::hardware
