/*
 * Writes one console line when a reply reports failure yet its data is used, with "no error text"
 * standing in for an absent error.
 */
#include "backend/typed_envelope.hpp"

#include <string>

#include "backend/console.hpp"

namespace qv::backend {

void log_failed_reply_with_data(std::string_view operation,
                                const std::optional<std::string>& error) {
    write_console_line("[backend-reply] " + std::string(operation) +
                       " reported a failure but returned data, which is used: " +
                       (error ? *error : std::string("no error text")));
}

}  // namespace qv::backend
