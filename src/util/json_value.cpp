/*
 * Holds the OptValue members that need the complete Json type, since the header only sees its
 * forward declaration. Both value constructors go through assign, which keeps the rule that a
 * stored value is never null.
 */
#include "util/json_value.hpp"

#include <nlohmann/json.hpp>

namespace qv::json {

OptValue::OptValue() noexcept = default;
OptValue::OptValue(const Json& v) {
    assign(v);
}
OptValue::OptValue(Json&& v) {
    assign(std::move(v));
}
OptValue::OptValue(const OptValue& o) : v_(o.v_ ? std::make_unique<Json>(*o.v_) : nullptr) {}
OptValue::OptValue(OptValue&& o) noexcept = default;
OptValue& OptValue::operator=(const OptValue& o) {
    // Without the self check the holder would needlessly clone its own value.
    if (this != &o) v_ = o.v_ ? std::make_unique<Json>(*o.v_) : nullptr;
    return *this;
}
OptValue& OptValue::operator=(OptValue&& o) noexcept = default;
OptValue::~OptValue() = default;

void OptValue::reset() noexcept {
    v_.reset();
}

void OptValue::assign(const Json& v) {
    if (v.is_null())
        v_.reset();
    else
        v_ = std::make_unique<Json>(v);
}

void OptValue::assign(Json&& v) {
    if (v.is_null())
        v_.reset();
    else
        v_ = std::make_unique<Json>(std::move(v));
}

bool operator==(const OptValue& a, const OptValue& b) {
    // Two absent holders are equal; an absent one never equals a present one.
    if (!a.v_ || !b.v_) return !a.v_ && !b.v_;
    return *a.v_ == *b.v_;
}

}  // namespace qv::json
