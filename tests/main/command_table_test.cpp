/*
 * Checks the registered commands against the page's JSON catalogue, which is read anew by each
 * test. The comparison runs one way: a registered command must be listed with the same kind, while
 * a listed command without a registration passes and shows only in the printed count.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "app/command.hpp"

namespace qv::router {
namespace {

// The page's whole vocabulary: 451 names with their kinds.
std::map<std::string, Kind> catalogue() {
    std::ifstream in((std::string(QV_SOURCE_DIR) + "/resources/page/commands.json"));
    auto all = nlohmann::json::parse(in);
    std::map<std::string, Kind> out;
    // Duplicate names collapse in the map, so the size test below counts distinct names. Any kind
    // other than "sync" becomes Async.
    for (const auto& c : all) out[c["name"]] = c["kind"] == "sync" ? Kind::Sync : Kind::Async;
    return out;
}

TEST(CommandTable, CatalogueHoldsTheWholeVocabulary) {
    auto all = catalogue();
    size_t sync = 0;
    for (auto& [name, kind] : all) sync += kind == Kind::Sync;
    EXPECT_EQ(all.size(), 451u);
    EXPECT_EQ(sync, 170u);
}

TEST(CommandTable, EveryRegisteredCommandIsInTheCatalogueWithItsKind) {
    auto all = catalogue();
    const CommandTable& table = command_table();
    for (const auto& name : table.names()) {
        auto it = all.find(name);
        ASSERT_NE(it, all.end()) << name << " is not a page command";
        EXPECT_EQ(table.find(name)->kind, it->second) << name;
    }
    std::cout << "[commands] " << table.size() << " of " << all.size() << " registered\n";
}

}  // namespace
}  // namespace qv::router
