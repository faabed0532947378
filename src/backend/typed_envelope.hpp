#pragma once
// The backend's reply envelope read as a typed record, for callers whose
// replies must be exactly {success, data, error}; a null `data` or `error`
// is absent. The looser readers are in envelope.hpp.
#include <optional>
#include <string>

#include "util/json_record.hpp"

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

}  // namespace qv::backend
