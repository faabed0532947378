// The Secret Service store against the session's real keyring (the test
// script runs every suite in a private session bus with an unlocked
// gnome-keyring), and the entry rules above any store.
#include "platform/credential_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <random>
#include <thread>
#include <sstream>

#include "platform/env.hpp"
#include "settings/credentials.hpp"
#include "settings/settings_support.hpp"

namespace qv {
namespace {

using settings::credential_entry;

// Two random draws make a clash very unlikely. The keyring is shared by the whole session, so
// tests stay apart only through the service name.
std::string unique_service() {
    std::random_device rd;
    return "quorvel-test-" + std::to_string(rd()) + std::to_string(rd());
}

// Runs each test against the real keyring under a service name of its own, and afterwards removes
// whatever is left under that name.
class SecretServiceStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here also skips the test body, but TearDown still runs. It then finds store_
        // null and returns.
        if (!platform::get_env("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no session bus: run through scripts/test.sh";
        store_ = platform::make_secret_service_store();
    }
    void TearDown() override {
        if (!store_) return;
        // Lists what is really there instead of keeping a record, so entries of a test that
        // stopped halfway go too. Errors are ignored because this is only tidying up.
        if (auto names = store_->list(service_))
            for (const auto& n : *names) (void)store_->remove(service_, n);
    }
    // The initializer runs for each fixture object, and googletest makes a new one per test, so no
    // two tests share a service name.
    std::string service_ = unique_service();
    std::shared_ptr<platform::CredentialStore> store_;
};

TEST_F(SecretServiceStore, StoresReadsListsAndDeletes) {
    // The second write runs only when the assertion fails, to fetch the error text for the
    // message.
    ASSERT_TRUE(store_->write(service_, "api_key", "sk-one"))
        << store_->write(service_, "api_key", "sk-one").error();
    // The outer spaces must come back as well, as the read below checks: the store does not trim.
    ASSERT_TRUE(store_->write(service_, "api_key_openai", " spaced "));
    auto read = store_->read(service_, "api_key");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->value_or("<none>"), "sk-one");
    EXPECT_EQ(store_->read(service_, "api_key_openai")->value_or("<none>"), " spaced ");
    // The names are expected in sorted order, so this comparison depends on order and not just on
    // content.
    EXPECT_EQ(*store_->list(service_), (std::vector<std::string>{"api_key", "api_key_openai"}));

    ASSERT_TRUE(store_->write(service_, "api_key", "sk-two"));
    EXPECT_EQ(store_->read(service_, "api_key")->value_or("<none>"), "sk-two")
        << "a write replaces";
    // Still two entries after three writes: the second write to api_key replaced the first and
    // added nothing beside it.
    EXPECT_EQ(store_->list(service_)->size(), 2u);

    // remove says whether there was something to remove. The first call gives true, the repeat
    // gives false, and neither is an error.
    EXPECT_EQ(*store_->remove(service_, "api_key"), true);
    EXPECT_EQ(*store_->remove(service_, "api_key"), false);
    // The read itself succeeds and holds nothing. A missing entry is an empty optional, not a
    // failed result.
    EXPECT_FALSE(store_->read(service_, "api_key")->has_value());
    EXPECT_EQ(*store_->list(service_), (std::vector<std::string>{"api_key_openai"}));
    // Other services never see these entries.
    EXPECT_TRUE(store_->list(unique_service())->empty());
}

TEST_F(SecretServiceStore, ListingSkipsEntriesThatAnotherClientDeletesMeanwhile) {
    ASSERT_TRUE(store_->write(service_, "kept", "x"));
    // Another program (or another test) writing and deleting beside us.
    auto other = platform::make_secret_service_store();
    // Shared by two threads, hence atomic. The churn thread has no other way to end.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; !stop; ++i) {
            // i % 8 goes round passing-0 to passing-7, so names keep appearing and vanishing while
            // the main thread lists them.
            const std::string entry = "passing-" + std::to_string(i % 8);
            (void)other->write(service_, entry, "y");
            (void)other->remove(service_, entry);
        }
    });
    // Failures are counted and checked after the join. An ASSERT inside the loop would leave the
    // function with the thread still running, and destroying a joinable std::thread ends the
    // process.
    int failures = 0;
    bool always_kept = true;
    for (int i = 0; i < 60; ++i) {
        auto names = store_->list(service_);
        if (!names) {
            ++failures;
            continue;
        }
        // Once false it stays false, so one listing without "kept" is enough to fail the test.
        always_kept = always_kept &&
                      std::find(names->begin(), names->end(), "kept") != names->end();
    }
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(always_kept);
}

TEST_F(SecretServiceStore, TextsKeepEveryByte) {
    // The length 3 is needed for "a\0b", since a string made from the bare literal would end at
    // the zero byte. The empty text must come back as a stored empty text, not as a missing entry.
    // 4000 letters pass here because the length limit belongs to credential_entry, not to the
    // store.
    for (std::string text :
         {std::string(""), std::string("ünï \xF0\x9F\x94\x91 key"), std::string("a\0b", 3),
          std::string(1280, 'k'), std::string(4000, 'z')}) {
        // The same entry is used each time, so each text after the first also has to replace the
        // one before it.
        ASSERT_TRUE(store_->write(service_, "t", text));
        auto back = store_->read(service_, "t");
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->value_or("<none>"), text);
    }
}

TEST_F(SecretServiceStore, RefusesWhatIsNotText) {
    // Writing bytes that are not UTF-8 succeeds. It is the read that refuses them.
    ASSERT_TRUE(store_->write(service_, "bytes", "\xff\xfe"));
    auto r = store_->read(service_, "bytes");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Password cannot be UTF-8 encoded");
    // Names are held to a stricter rule than texts: a zero byte is fine in a text but not in a
    // name, and a bad name is refused at the write.
    for (std::string name : {std::string("a\0b", 3), std::string("\xff")}) {
        auto w = store_->write(service_, name, "x");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), "Platform secure storage failure: the entry name is not valid text");
    }
}

// All of a service's entries in one call, as one-by-one reads would give
// them; a text `read` refuses is left to `read`.
TEST_F(SecretServiceStore, ReadsEveryEntryOfTheServiceTogether) {
    // A service without entries gives an empty map and not an error.
    auto empty = store_->read_all(service_);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    const std::string with_nul("a\0b", 3);
    ASSERT_TRUE(store_->write(service_, "api_key", "sk-one"));
    ASSERT_TRUE(store_->write(service_, "skill_cred_X", with_nul));
    ASSERT_TRUE(store_->write(service_, "blank", ""));
    ASSERT_TRUE(store_->write(service_, "bytes", "\xff\xfe"));
    // An entry of the same name under another service shows that read_all goes by service and not
    // by name alone.
    const std::string elsewhere = unique_service();
    ASSERT_TRUE(store_->write(elsewhere, "api_key", "not ours"));
    auto all = store_->read_all(service_);
    (void)store_->remove(elsewhere, "api_key");
    ASSERT_TRUE(all) << all.error();
    // The entry with the bad bytes stays in the map as nullopt, so it can be told from one that
    // does not exist. The blank entry is present with an empty text.
    const std::map<std::string, std::optional<std::string>> expected = {
        {"api_key", "sk-one"}, {"blank", ""}, {"bytes", std::nullopt}, {"skill_cred_X", with_nul}};
    EXPECT_EQ(*all, expected);
}

TEST_F(SecretServiceStore, TheProgramsEntriesUseItByDefault) {
    // Everything the settings code stores goes to the real store unless a
    // test swaps it.
    auto entry = credential_entry("qv-test-" + unique_service());
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->set_password("v"));
    EXPECT_EQ(*entry->get_password(), "v");
    // This entry was not made under service_, so TearDown would not find it. The test has to
    // delete it itself.
    ASSERT_TRUE(entry->delete_credential());
    EXPECT_EQ(entry->get_password().error(), "No matching entry found in secure storage");
}

// Without a usable Secret Service every call fails with a sentence, and
// quickly: the probe runs under `timeout`, so a hang fails the test instead
// of stalling it.
TEST(SecretServiceUnavailable, CallsFailWithASentence) {
    // Compared as a prefix, because the reason after the colon depends on the system.
    const std::string unreachable = "Couldn't access platform secure storage: ";
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::map<std::string, std::optional<std::string>> env;
        std::vector<std::string> expect;  // lines of the probe's output, by prefix
    };
    // A new directory for each call, so the last case starts with no keyring from an earlier run.
    auto fresh = [] { return testing::make_temp_dir("qv-bus-").string(); };
    const Case cases[] = {
        {"bus address leads nowhere",
         {"timeout", "30", QV_SETTINGS_WRITER, "probe"},
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-bus"}, {"DISPLAY", std::nullopt}},
         {"read err " + unreachable, "write err " + unreachable, "delete err " + unreachable}},
        {"no bus at all",
         {"timeout", "30", QV_SETTINGS_WRITER, "probe"},
         {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"XDG_RUNTIME_DIR", "/nonexistent"}},
         {"read err " + unreachable, "write err " + unreachable, "delete err " + unreachable}},
        // A bus whose keyring was never unlocked: storing needs a password
        // prompt (shown on the display when there is one), which nobody answers.
        {"keyring asks for a password",
         {"timeout", "30", "dbus-run-session", "--", QV_SETTINGS_WRITER, "probe"},
         {{"XDG_DATA_HOME", fresh()}, {"XDG_RUNTIME_DIR", fresh()}},
         {"read ok", "write err " + unreachable,
          "delete err No matching entry found in secure storage"}},
    };
    for (const auto& c : cases) {
        auto r = testing::run_program(c.argv, c.env);
        // The probe is expected to exit with 0 even when its store calls fail, as it reports those
        // as lines. When timeout has to stop it, the code is 124 and this check fails.
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        // Helpers the bus starts may print on the same output; look for ours.
        for (const auto& prefix : c.expect) {
            // The output is read again from the start for each prefix, so the order of the lines
            // does not matter.
            std::istringstream lines(r.out);
            std::string line;
            bool found = false;
            while (!found && std::getline(lines, line)) found = line.rfind(prefix, 0) == 0;
            EXPECT_TRUE(found) << c.name << ": no line starts with \"" << prefix << "\" in\n"
                               << r.out;
        }
    }
}

TEST(CredentialEntries, LimitsAreCheckedBeforeTheStore) {
    testing::MemoryCredentials creds;
    // 513 characters is the longest name accepted, and the next line tries one more.
    EXPECT_TRUE(credential_entry(std::string(513, 'n')));
    auto long_name = credential_entry(std::string(514, 'n'));
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error(), "Attribute 'user' is longer than platform limit of 513 chars");

    auto entry = *credential_entry("limit");
    struct Case {
        std::string text;
        bool fits;
    };
    // The character takes 4 bytes in UTF-8 but two 16-bit units in UTF-16, and it is the units
    // that count towards the limit.
    const std::string key = "\xF0\x9F\x94\x91";  // two UTF-16 units
    std::string k640, k641;
    // 640 keys of two units are 1280 units, or 2560 bytes in UTF-16, which is the limit in the
    // error text. One key more makes 1282 units and is refused, just as 1280 letters and one "é"
    // make 1281.
    for (int i = 0; i < 640; ++i) k640 += key;
    k641 = k640 + key;
    for (const auto& c :
         {Case{std::string(1280, 'a'), true}, Case{std::string(1281, 'a'), false}, Case{k640, true},
          Case{k641, false}, Case{std::string(1280, 'a') + "é", false}}) {
        auto r = entry.set_password(c.text);
        EXPECT_EQ(r.ok(), c.fits) << c.text.size();
        if (!c.fits) {
            EXPECT_EQ(r.error(),
                      "Attribute 'password' is longer than platform limit of 2560 chars");
        }
    }
    // The refused texts that came after k640 must not have replaced it, which shows that the limit
    // is checked before anything is written.
    EXPECT_TRUE(creds.entry("limit") == k640) << "the last text that fitted is stored";
}

// Counts the store's calls; `together` says whether it can read all at once.
class CountingStore final : public platform::CredentialStore {
  public:
    explicit CountingStore(bool together) : together_(together) {}
    Result<std::optional<std::string>> read(std::string_view s, std::string_view e) override {
        ++reads;
        return inner_->read(s, e);
    }
    Result<void> write(std::string_view s, std::string_view e, std::string_view t) override {
        return inner_->write(s, e, t);
    }
    Result<bool> remove(std::string_view s, std::string_view e) override {
        return inner_->remove(s, e);
    }
    Result<std::vector<std::string>> list(std::string_view s) override { return inner_->list(s); }
    Result<std::map<std::string, std::optional<std::string>>> read_all(std::string_view s) override {
        // Counts as one read however many entries come back, which lets the test tell one call for
        // all from one call per entry.
        ++reads;
        // The qualified name calls the base class version directly, without virtual dispatch. That
        // is how this store acts as one with no way of its own to read everything at once.
        return together_ ? inner_->read_all(s) : platform::CredentialStore::read_all(s);
    }
    int reads = 0;

  private:
    bool together_;
    std::shared_ptr<platform::CredentialStore> inner_ = platform::make_memory_credential_store();
};

// A snapshot answers as the store was when it was taken, sees its own
// thread's writes and removals, and is gone with its scope.
TEST(CredentialEntries, ASnapshotAnswersAsTheStoreWasWhenItWasTaken) {
    for (bool together : {true, false}) {
        SCOPED_TRACE(together ? "read together" : "read one by one");
        auto store = std::make_shared<CountingStore>(together);
        // Replaces the store for the whole program, so the settings functions below go through the
        // counter. It has to be reset at the end of each round.
        platform::set_credential_store(store);
        ASSERT_TRUE(store->write("quorvel", "api_key_openai", "sk-o"));
        ASSERT_TRUE(store->write("quorvel", "api_key_gone", "old"));
        {
            // The snapshot is made here, after the two writes above and before the changes below.
            // Its scope ends with this block.
            settings::CredentialSnapshot snapshot;
            // With a store that cannot read everything together no snapshot is taken, and the
            // reads below go to the store one by one.
            EXPECT_EQ(snapshot.taken(), together);
            // Written straight to the store and not through credential_entry, so the snapshot
            // cannot notice it, just as with a change made by another program.
            ASSERT_TRUE(store->write("quorvel", "api_key_openai", "changed by another program"));
            // Read after the snapshot was made, so the call that filled it is not in the
            // difference.
            const int before = store->reads;
            for (int i = 0; i < 3; ++i) EXPECT_EQ(settings::read_provider_key("openai"),
                                                  together ? "sk-o" : "changed by another program");
            EXPECT_EQ(settings::read_provider_key("none"), "");
            // Three reads of openai and one of none make 4 calls without a snapshot. With one they
            // make 0, even for the entry that does not exist.
            EXPECT_EQ(store->reads - before, together ? 0 : 4) << "one call for all";
            // This write goes through credential_entry, so the same thread sees it at once
            // although the snapshot is older.
            ASSERT_TRUE(credential_entry("api_key_new")->set_password("sk-new"));
            EXPECT_EQ(settings::read_provider_key("new"), "sk-new");
            ASSERT_TRUE(credential_entry("api_key_gone")->delete_credential());
            EXPECT_EQ(settings::read_provider_key("gone"), "");
        }
        // Once the scope has ended, the value written from outside shows up in both rounds.
        EXPECT_EQ(settings::read_provider_key("openai"), "changed by another program");
        EXPECT_EQ(settings::read_provider_key("new"), "sk-new");
        // Takes the counting store out again, so the next round or test does not run on it.
        platform::set_credential_store(nullptr);
    }
}

TEST(CredentialEntries, MissingEntriesAndProviderKeys) {
    testing::MemoryCredentials creds;
    auto entry = *credential_entry("api_key_none");
    // The three calls treat a missing entry differently: get_password and delete_credential report
    // an error, while read succeeds with an empty optional.
    EXPECT_EQ(entry.get_password().error(), "No matching entry found in secure storage");
    EXPECT_EQ(entry.delete_credential().error(), "No matching entry found in secure storage");
    EXPECT_FALSE(entry.read()->has_value());
    // For a provider key a missing entry is just an empty text, so from this call alone a caller
    // cannot tell it from a stored empty key.
    EXPECT_EQ(settings::read_provider_key("none"), "");
    ASSERT_TRUE(creds.store().write("quorvel", "api_key_openai", "  sk-o  "));
    // The spaces around the key come back unchanged, so nothing on this path trims it.
    EXPECT_EQ(settings::read_provider_key("openai"), "  sk-o  ");
    EXPECT_EQ(settings::read_provider_key("OpenAI"), "") << "names are case-sensitive";
}

}  // namespace
}  // namespace qv
