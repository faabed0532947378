/*
 * Runs file commands by name through one command table, built on first use and shared by later
 * calls. error_of and value_of build on call and note a wrong outcome without stopping the test,
 * so the caller still gets whatever came back.
 */
#include "files/files_support.hpp"

namespace qv::files::test {

const router::CommandTable& table() {
    static const router::CommandTable t = [] {
        router::CommandTable table;
        register_commands(table);
        return table;
    }();
    return t;
}

Reply call(const std::string& name, Json args) {
    bool routed = false;
    Reply r = testing::call_command(table(), name, std::move(args), &routed);
    // An unknown name becomes a failed reply, so value_of reports it like any command error.
    if (!routed) return {false, "not registered: " + name};
    return r;
}

FilesTest::~FilesTest() {
    // With an error_code, remove_all reports a failed removal instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void FilesTest::write(const std::string& rel, const std::string& content) const {
    fs::create_directories((root_ / rel).parent_path());
    testing::write_file(root_ / rel, content);
}

void FilesTest::mkdir(const std::string& rel) const {
    fs::create_directories(root_ / rel);
}

std::string FilesTest::error_of(const std::string& name, const Json& args) {
    Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args.dump() << " answered " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

Json FilesTest::value_of(const std::string& name, const Json& args) {
    Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << " failed: " << r.value.dump();
    return r.value;
}

std::vector<std::string> names_of(const Json& entries) {
    std::vector<std::string> out;
    // An entry without a name gives an empty string, so positions still match.
    for (const auto& e : entries) out.push_back(e.value("name", std::string()));
    return out;
}

}  // namespace qv::files::test
