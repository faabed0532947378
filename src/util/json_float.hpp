#pragma once
// Floating-point numbers as JSON text: the shortest digits that read back to
// the same value, laid out as "1.0", "0.001", "12.5", "1e30", "1.5e-7".
// A 32-bit value gets the shortest digits of the 32-bit value ("1.1"), not of
// its 64-bit widening ("1.100000023841858").
#include <string>

namespace qv::json {

// Finite values only; the JSON writer writes non-finite values as null.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

// Same layout; non-finite values as "NaN", "inf", "-inf" (for messages).
std::string format_f64(double v);
std::string format_f32(float v);

// The nearest 32-bit value, rounding to nearest; beyond the 32-bit range this
// is an infinity, as an IEEE narrowing conversion gives it.
float narrow_to_f32(double v);

}  // namespace qv::json
