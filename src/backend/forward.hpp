#pragma once
// Page commands that only forward to one backend operation, described as rows
// of a table instead of written out one by one. A row says how each page
// argument becomes one text of the argument vector, how the vector is handed
// to the backend (the route) and what the page gets from the reply (the
// shape). register_rows turns a module's rows into asynchronous commands.
//
//   const backend::ForwardRow kRows[] = {
//       {"crm_contacts_list", "crm-contacts-list", {opt_text("businessId")}},
//       {"crm_contact_delete", "crm-contact-delete", {text("id")}, Route::Ack, Shape::Null},
//   };
//
// Arguments are read in vector order unless `read_order` says otherwise; the
// first refusal ends the call before anything runs. A row without arguments
// reads nothing of the payload.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::router {
class CommandTable;
class Invocation;
}  // namespace qv::router

namespace qv::backend {

enum class ArgKind {
    Text,       // a JSON text, required
    OptText,    // a JSON text; absent or null gives the fallback
    OptNumber,  // an integer 0..4294967295; absent or null gives the fallback
    OptBool,    // true or false; absent or null gives the fallback
    Value,      // any JSON value, null included, written as compact JSON text
    OptValue,   // any JSON value; absent or null gives the fallback
    Flag,       // true or false, required, as "1" or "0"
    OptFlag,    // true as "1"; false, absent or null give the fallback
    OptWhole,   // an integer from `low` to `high`; absent or null gives the fallback
};

struct ForwardArg {
    std::string_view key;
    ArgKind kind = ArgKind::Text;
    std::string_view fallback = "";  // the element of an absent optional
    bool staged = false;             // long texts travel in a staging file
    // OptWhole only: the bounds, named with the key in the refusal
    // "The KEY must be a whole number from LOW to HIGH: VALUE".
    std::int64_t low = 0;
    std::int64_t high = 0;
    // A trailing optional added to a row after its callers: while the page
    // gives none of the row's trailing ones, the vector ends before them,
    // so what those callers send stays as it was.
    bool trailing = false;
};

constexpr ForwardArg text(std::string_view key) { return {key, ArgKind::Text}; }
constexpr ForwardArg opt_text(std::string_view key, std::string_view fallback = "") {
    return {key, ArgKind::OptText, fallback};
}
constexpr ForwardArg opt_number(std::string_view key, std::string_view fallback) {
    return {key, ArgKind::OptNumber, fallback};
}
constexpr ForwardArg opt_bool(std::string_view key, std::string_view fallback) {
    return {key, ArgKind::OptBool, fallback};
}
constexpr ForwardArg value(std::string_view key) { return {key, ArgKind::Value}; }
constexpr ForwardArg opt_value(std::string_view key, std::string_view fallback = "") {
    return {key, ArgKind::OptValue, fallback};
}
constexpr ForwardArg flag(std::string_view key) { return {key, ArgKind::Flag}; }
constexpr ForwardArg opt_flag(std::string_view key, std::string_view fallback = "") {
    return {key, ArgKind::OptFlag, fallback};
}
constexpr ForwardArg opt_whole(std::string_view key, std::int64_t low, std::int64_t high) {
    return {.key = key, .kind = ArgKind::OptWhole, .low = low, .high = high};
}
constexpr ForwardArg trailing(ForwardArg a) {
    a.trailing = true;
    return a;
}
constexpr ForwardArg staged(ForwardArg a) {
    a.staged = true;
    return a;
}

enum class Route {
    Data,    // run, then the envelope read with "Parse error: "
    Ack,     // the same, success carries nothing
    Direct,  // run, staging files removed, then the envelope read by the row's prefix
    Reader,  // run, staging files removed, then "Failed to parse response: "
};

enum class Shape {
    Data,         // the envelope's `data` (null when missing)
    Null,         // null on success
    TrueOnly,     // true only when `data` is the JSON boolean true
    TextOrEmpty,  // `data` when it is a text, else the empty text
};

struct ForwardRow {
    std::string_view command;
    std::string_view operation;
    std::vector<ForwardArg> args;  // in vector order
    Route route = Route::Data;
    Shape shape = Shape::Data;
    // Indexes into `args` in the order they are read; empty: vector order.
    std::vector<std::size_t> read_order = {};
    // The sentence of a failed reply without an error text.
    std::string_view unknown = "Unknown error";
    // Direct route only: the text before a parse fault, in place of
    // "Failed to parse response: "; an empty one leaves the reader's
    // description alone.
    std::optional<std::string_view> parse_prefix = std::nullopt;
    // Non-empty: the backend call runs as a job of the blocking pool, and a
    // job that ends without a result fails with this text and the cause.
    std::string_view blocking_prefix = "";
    // Every element after the operation goes through a staging file when the
    // operation runs as a child of its own, so no value shows on a command
    // line; a lane carries its elements over the worker's input anyway. A
    // file that cannot be written fails the call.
    bool stage_one_shot = false;
    // Asked after the arguments are read and before anything runs; its
    // refusal is the command's error and no backend process is started.
    Result<void> (*before_run)() = nullptr;
};

// The argument vector of one call, or the refusal of its first bad argument.
Result<std::vector<std::string>> forward_vector(const ForwardRow& row, const router::Invocation& inv);

// Runs one call of the row: read, build, stage, hand over, shape.
Result<nlohmann::json> run_forward(const ForwardRow& row, const router::Invocation& inv);

// Registers every row as an asynchronous command. The rows must outlive the
// table (keep them in a static).
void register_rows(router::CommandTable& t, std::span<const ForwardRow> rows);

}  // namespace qv::backend
