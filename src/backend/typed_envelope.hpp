#pragma once
// The backend's reply envelope read as a typed record, for callers whose
// replies must be exactly {success, data, error}; a null `data` or `error`
// is absent. The looser readers are in envelope.hpp.
#include <optional>
#include <string>
#include <string_view>

#include "util/json_record.hpp"
#include "util/result.hpp"

namespace qv::backend {

template <class D>
struct TypedEnvelope {
    bool success = false;
    std::optional<D> data;
    std::optional<std::string> error;
    static const json::Record<TypedEnvelope>& json_record() {
        static const json::Record<TypedEnvelope> r("ApiResponse",
                                                   {
                                                       json::field<&TypedEnvelope::success>("success"),
                                                       json::field<&TypedEnvelope::data>("data"),
                                                       json::field<&TypedEnvelope::error>("error"),
                                                   });
        return r;
    }
};

// Reads a whole reply text as the envelope of data type D; a failure is the
// reader's description followed by its position.
template <class D>
Result<TypedEnvelope<D>> parse_typed_reply(std::string_view text) {
    return json::from_json_text<TypedEnvelope<D>>(text);
}

// The data decides: present data is the result even when `success` is false.
template <class D>
Result<D> data_decides(TypedEnvelope<D> envelope) {
    if (envelope.data) return std::move(*envelope.data);
    if (envelope.error) return err(std::move(*envelope.error));
    return err("Unknown error");
}

// A failure the backend reported beside data that is used all the same: the
// page gets the data, standard error gets the backend's words.
void log_failed_reply_with_data(std::string_view operation, const std::optional<std::string>& error);

// The reply of `operation` read as the envelope of D and decided by its data;
// an unreadable reply is `parse_prefix` followed by the reader's description.
template <class D>
Result<D> data_reply(std::string_view operation, std::string_view reply,
                     std::string_view parse_prefix = "Failed to parse response: ") {
    auto envelope = parse_typed_reply<D>(reply);
    if (!envelope) return err(std::string(parse_prefix) + envelope.error());
    if (!envelope->success && envelope->data) log_failed_reply_with_data(operation, envelope->error);
    return data_decides(std::move(envelope).value());
}

// The success flag decides; the data is ignored.
template <class D>
Result<void> success_decides(const TypedEnvelope<D>& envelope) {
    if (envelope.success) return {};
    if (envelope.error) return err(*envelope.error);
    return err("Unknown error");
}

}  // namespace qv::backend
