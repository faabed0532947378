#pragma once
// The transcript filter: removes what the recogniser makes of silence, noise
// or music (non-speech tags, stock phrases the model invents, filler words,
// one word said over and over). An empty result means nothing was said.
#include <string>
#include <string_view>

namespace qv::voice {

// The cleaned text, or empty when the transcript is dropped; a drop prints
// one console line saying why. Lengths count UTF-8 bytes.
std::string filter_transcript(std::string_view text);

}  // namespace qv::voice
