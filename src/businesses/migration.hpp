#pragma once
// Brings an installation from before businesses existed into the layout of
// the registry: the old files of the data directory are copied into the
// folder of the business "default", once, and a marker says it has run.
//
// Each item lands under a temporary name and is then renamed into place
// without replacing, so a run cut short never leaves a half-copied target
// that the next run would take for done.
#include <optional>
#include <string>

#include "util/result.hpp"

namespace qv::businesses {

// "Already migrated", or "Migrated N items: a, b, ...".
Result<std::string> migrate_to_businesses();

// Test seam: the run stops, as if the process died, while copying the item
// at this position of the item table (0-based), leaving a partial temporary.
void set_migration_cut_for_tests(std::optional<int> item);

}  // namespace qv::businesses
