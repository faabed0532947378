/*
 * Turns one row of a command table into a backend call and the reply into the page's value.
 * register_rows binds a row to an asynchronous command; run_forward then has forward_vector read
 * the page arguments into texts with the operation in front, asks the row's before_run, and passes
 * the vector to hand_over. That step moves long or private texts into staging files, runs the
 * row's route and reads the envelope, and shaped cuts the data to what the page expects. The first
 * refusal at any step ends the call with its error.
 */
#include "backend/forward.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/runtime.hpp"
#include "backend/envelope.hpp"
#include "backend/runner.hpp"
#include "backend/staging.hpp"
#include "util/json_writer.hpp"

namespace qv::backend {
namespace {

using router::Json;

constexpr std::string_view kReplyPrefix = "Failed to parse response: ";

// A whole number within the argument's bounds, as its decimal text.
Result<std::string> whole_number(const ForwardArg& a, const Json& v) {
    // Stays false for anything that is not an integer, so a fraction, even 3.0, or a text is
    // refused with the same sentence as a number out of bounds.
    bool fits = false;
    if (v.is_number_unsigned()) {
        const std::uint64_t n = v.get<std::uint64_t>();
        // The signs are tested before the casts, because a negative bound turned unsigned would
        // become huge. With low 1 and high 10, 10 fits and 12 is refused; with a negative high no
        // unsigned number fits.
        fits = a.high >= 0 && n <= static_cast<std::uint64_t>(a.high) &&
               (a.low <= 0 || n >= static_cast<std::uint64_t>(a.low));
    } else if (v.is_number_integer()) {
        const std::int64_t n = v.get<std::int64_t>();
        fits = n >= a.low && n <= a.high;
    }
    if (fits) return v.dump();
    std::string s = "The ";
    s.append(a.key).append(" must be a whole number from ").append(std::to_string(a.low));
    s.append(" to ").append(std::to_string(a.high)).append(": ").append(json::write_compact(v));
    return err(std::move(s));
}

// An explicit null counts as not given, just as the optional kinds answer null with their
// fallback.
bool given(const ForwardArg& a, const router::Invocation& inv) {
    const Json& all = inv.raw_args();
    if (!all.is_object()) return false;
    auto it = all.find(a.key);
    return it != all.end() && !it->is_null();
}

// One argument as its vector element.
Result<std::string> element(const ForwardArg& a, const router::Invocation& inv) {
    switch (a.kind) {
        case ArgKind::Text:
            return inv.arg<std::string>(a.key);
        case ArgKind::OptText: {
            QV_TRY_ASSIGN(auto v, inv.opt<std::string>(a.key));
            return v ? std::move(*v) : std::string(a.fallback);
        }
        case ArgKind::OptNumber: {
            QV_TRY_ASSIGN(auto v, inv.opt<std::uint32_t>(a.key));
            return v ? std::to_string(*v) : std::string(a.fallback);
        }
        case ArgKind::OptWhole: {
            QV_TRY_ASSIGN(auto v, inv.opt<Json>(a.key));
            if (!v || v->is_null()) return std::string(a.fallback);
            return whole_number(a, *v);
        }
        case ArgKind::OptBool: {
            QV_TRY_ASSIGN(auto v, inv.opt<bool>(a.key));
            if (!v) return std::string(a.fallback);
            return std::string(*v ? "true" : "false");
        }
        case ArgKind::Value: {
            QV_TRY_ASSIGN(Json v, inv.arg<Json>(a.key));
            return json::write_compact(v);
        }
        case ArgKind::OptValue: {
            QV_TRY_ASSIGN(auto v, inv.opt<Json>(a.key));
            if (!v || v->is_null()) return std::string(a.fallback);
            return json::write_compact(*v);
        }
        case ArgKind::Flag: {
            QV_TRY_ASSIGN(bool v, inv.arg<bool>(a.key));
            return std::string(v ? "1" : "0");
        }
        case ArgKind::OptFlag: {
            QV_TRY_ASSIGN(auto v, inv.opt<bool>(a.key));
            return v && *v ? std::string("1") : std::string(a.fallback);
        }
    }
    return err("unknown argument kind");
}

Json shaped(Shape shape, Json data) {
    switch (shape) {
        case Shape::Data:
            return data;
        case Shape::Null:
            return Json(nullptr);
        case Shape::TrueOnly:
            // The number 1 or the text "true" gives false here; the type is tested before the
            // value is read.
            return Json(data.is_boolean() && data.get<bool>());
        case Shape::TextOrEmpty:
            return data.is_string() ? std::move(data) : Json("");
    }
    return data;
}

// Hands the staged vector over by the row's route and reads the reply.
Result<Json> hand_over(const ForwardRow& row, const std::vector<std::string>& plain) {
    StagedArguments files;
    std::vector<std::string> call;
    call.reserve(plain.size());
    call.push_back(plain.front());
    // Asked with the unstaged vector, since the staged one does not exist yet. No lane means the
    // operation gets a process of its own, whose command line would show the values.
    const bool stage_all = row.stage_one_shot && !lane_for(plain).has_value();
    for (std::size_t i = 1; i < plain.size(); ++i) {
        if (stage_all) {
            QV_TRY_ASSIGN(std::string staged, files.add_always(plain[i]));
            call.push_back(std::move(staged));
            continue;
        }
        // Marked arguments go to a file above 2000 bytes; the others only
        // where the command line could not carry them.
        const bool marked = row.args[i - 1].staged;
        call.push_back(files.add(plain[i], marked ? kStageAbove : kArgvStageFrom - 1));
    }
    switch (row.route) {
        case Route::Data:
            return parse_api_response(call, row.unknown);
        case Route::Ack:
            QV_TRY(parse_api_ack(call, row.unknown));
            return Json(nullptr);
        case Route::Direct:
        case Route::Reader: {
            auto reply = run_node_api(call);
            // Done before the reply is looked at, so the files go on failure as well as on
            // success.
            files.remove_all();
            if (!reply) return std::move(reply).take_error();
            std::string_view prefix = kReplyPrefix;
            // Only Direct honours the row's prefix; Reader keeps the default even when the row
            // sets one. A prefix that is set but empty still replaces the default.
            if (row.route == Route::Direct && row.parse_prefix) prefix = *row.parse_prefix;
            return read_reply_envelope(*reply, prefix, row.unknown);
        }
    }
    return err("unknown route");
}

}  // namespace

Result<std::vector<std::string>> forward_vector(const ForwardRow& row, const router::Invocation& inv) {
    std::vector<std::string> out(row.args.size() + 1);
    out[0] = std::string(row.operation);
    // Each element lands in its own slot whatever the reading order, so read_order decides only
    // which bad argument is reported first. An index missing from it would leave an empty text in
    // its slot.
    auto read = [&](std::size_t i) -> Result<void> {
        QV_TRY_ASSIGN(out[i + 1], element(row.args[i], inv));
        return {};
    };
    if (row.read_order.empty()) {
        for (std::size_t i = 0; i < row.args.size(); ++i) QV_TRY(read(i));
    } else {
        for (std::size_t i : row.read_order) QV_TRY(read(i));
    }
    // Finds the run of trailing arguments at the end of the row. With four arguments, the last two
    // trailing, keep is 2: if the page gives neither, the vector shrinks to 3 elements, and if it
    // gives just the last, all 5 stay, with the fallback in the gap.
    std::size_t keep = row.args.size();
    while (keep > 0 && row.args[keep - 1].trailing) --keep;
    bool any = false;
    for (std::size_t i = keep; i < row.args.size(); ++i) any = any || given(row.args[i], inv);
    if (!any) out.resize(keep + 1);
    return out;
}

Result<Json> run_forward(const ForwardRow& row, const router::Invocation& inv) {
    QV_TRY_ASSIGN(auto plain, forward_vector(row, inv));
    if (row.before_run) QV_TRY(row.before_run());
    // The job owns the vector but refers to the row, so the row must live until the job has ended.
    auto run = [&row, plain = std::move(plain)]() -> Result<Json> {
        QV_TRY_ASSIGN(Json data, hand_over(row, plain));
        return shaped(row.shape, std::move(data));
    };
    if (row.blocking_prefix.empty()) return run();
    return runtime::await_blocking(row.blocking_prefix, std::move(run));
}

void register_rows(router::CommandTable& t, std::span<const ForwardRow> rows) {
    for (const ForwardRow& row : rows) {
        // The handler keeps a reference into the caller's rows and copies only the command name.
        t.add(std::string(row.command), router::Kind::Async,
              [&row](router::Invocation& inv) { return run_forward(row, inv); });
    }
}

}  // namespace qv::backend
