#pragma once
// A command body's answer from a typed result: the value as JSON, else the
// error sentence unchanged.
#include <utility>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace qv::router {

template <class T>
Result<nlohmann::json> as_value(Result<T> r) {
    if (!r) return std::move(r).take_error();
    return nlohmann::json(std::move(r).value());
}

}  // namespace qv::router
