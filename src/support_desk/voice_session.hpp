#pragma once
// The support desk's voice session lease: while one is recorded and its
// expiry lies ahead, the voice assistant stands aside (its microphone side
// discards audio). The support desk records and clears the lease.
#include <cstdint>
#include <optional>

namespace qv::support_desk {

// True while a session is recorded and its lease expiry (Unix time in
// milliseconds) is later than now; false otherwise. Holds the record's lock
// only for the look and changes nothing.
bool support_voice_session_active();

// Records a session whose lease ends at `lease_expiry_ms`; none clears it.
void record_support_voice_session(std::optional<std::int64_t> lease_expiry_ms);

}  // namespace qv::support_desk
