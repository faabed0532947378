#pragma once
// How the assistant reads a short utterance: a possible attempt to wake it, a
// dismissal of its wake question, or a bare "yes". Pure text tests: full
// Unicode lower-casing, words split at Unicode white space with punctuation
// kept, lengths in UTF-8 bytes.
#include <string_view>

namespace qv::voice {

// Something heard while asleep that may have been meant to wake the
// assistant: a greeting, a word close to `wake_name`, or a wake phrase; never
// more than six words.
bool is_possible_wake(std::string_view text, std::string_view wake_name);

// The answer to "Did you need me?" sends the assistant back to sleep.
bool is_dismissal(std::string_view text);

// A bare "yes" in one of its usual forms.
bool is_affirmation(std::string_view text);

}  // namespace qv::voice
