#pragma once
// The light side of the JSON layer: the generic value type by name only, and
// OptValue, an owned "absent or one JSON value" that records can hold without
// pulling nlohmann/json.hpp into every header that names them.
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace qv::json {

using Json = nlohmann::json;

// Absent, or one JSON value (never null: null reads as absent). Copying
// copies the value deeply.
class OptValue {
  public:
    OptValue() noexcept;
    OptValue(const Json& v);
    OptValue(Json&& v);
    OptValue(const OptValue& o);
    OptValue(OptValue&& o) noexcept;
    OptValue& operator=(const OptValue& o);
    OptValue& operator=(OptValue&& o) noexcept;
    ~OptValue();

    bool has_value() const noexcept { return v_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const Json& value() const { return *v_; }
    Json& value() { return *v_; }
    const Json& operator*() const { return *v_; }
    Json& operator*() { return *v_; }
    const Json* operator->() const { return v_.get(); }
    Json* operator->() { return v_.get(); }
    void reset() noexcept;

    // Stores `v`; a null value makes the holder absent.
    void assign(const Json& v);
    void assign(Json&& v);

    friend bool operator==(const OptValue& a, const OptValue& b);

  private:
    std::unique_ptr<Json> v_;
};

}  // namespace qv::json
