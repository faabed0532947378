/*
 * Builds the tables that map website targets, build requests and build results between JSON and
 * their structs. Each table is a function-local static, made once on first use even when several
 * threads arrive together, and handed out by reference. A new entry belongs where it leaves the
 * positions of the existing ones alone, since array input is matched by order.
 */
#include "records/website_records.hpp"

#include "util/json_record.hpp"

namespace qv::records {
namespace {
using json::field;
using json::Presence;
}  // namespace

const json::Record<WebsiteTarget>& WebsiteTarget::json_record() {
    using R = WebsiteTarget;
    // Only the first four members must be present: a target with `id`, `name`, `domain` and
    // `docroot` reads with its other four texts empty.
    static const json::Record<R> r("WebsiteTarget",
                                   {
                                       field<&R::id>("id"),
                                       field<&R::name>("name"),
                                       field<&R::domain>("domain"),
                                       field<&R::docroot>("docroot"),
                                       field<&R::host>("host", Presence::Defaulted),
                                       field<&R::user>("user", Presence::Defaulted),
                                       field<&R::sshKey>("sshKey", Presence::Defaulted),
                                       field<&R::notes>("notes", Presence::Defaulted),
                                   });
    return r;
}

const json::Record<WebsiteBuildRequest>& WebsiteBuildRequest::json_record() {
    using R = WebsiteBuildRequest;
    // No entry is Defaulted, so a request without `tokens` is not the same as one with an empty
    // map.
    static const json::Record<R> r("WebsiteBuildRequest", {
                                                              field<&R::template_id>("template_id"),
                                                              field<&R::output_dir>("output_dir"),
                                                              field<&R::tokens>("tokens"),
                                                          });
    return r;
}

const json::Record<WebsiteBuildResult>& WebsiteBuildResult::json_record() {
    using R = WebsiteBuildResult;
    static const json::Record<R> r("WebsiteBuildResult", {
                                                             field<&R::output_dir>("output_dir"),
                                                             field<&R::files_written>("files_written"),
                                                         });
    return r;
}

}  // namespace qv::records
