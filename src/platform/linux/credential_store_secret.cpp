// The credential store on Secret Service (libsecret): one item per entry,
// found by the attributes `service` and `entry`.
//
// Every call runs with a deadline: a locked keyring would otherwise open an
// unlock prompt and wait for a user who may not be there.
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/credential_store.hpp"

namespace qv::platform {
namespace {

// One budget covers a whole operation, including the bus connection and each call that follows,
// not each call separately.
constexpr auto kCallDeadline = std::chrono::seconds(5);
constexpr const char* kSecretsName = "org.freedesktop.secrets";

// The null name ends the attribute list. With SECRET_SCHEMA_NONE, libsecret also matches the
// schema name, so items of other schemas with the same attributes are not found.
const SecretSchema* schema() {
    static const SecretSchema s = {"org.quorvel.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Cancels the call's GCancellable when the deadline passes.
class Deadline {
  public:
    Deadline() : cancellable_(g_cancellable_new()) {
        // The thread starts in the constructor body, when every member it uses is already
        // initialised.
        timer_ = std::thread([this] {
            std::unique_lock lock(mu_);
            // wait_for returns false only if done_ is still unset after the full wait. timed_out_
            // is set before cancelling, so a call that fails through this cancellation finds
            // timed_out() true.
            if (!cv_.wait_for(lock, kCallDeadline, [this] { return done_; })) {
                timed_out_ = true;
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    // Setting done_ under the lock ensures the timer cannot miss the wake-up, so a call that
    // finishes early does not wait out the deadline. The join must come before the unref, because
    // the thread may still be using the cancellable.
    ~Deadline() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        timer_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool timed_out() {
        std::lock_guard lock(mu_);
        return timed_out_;
    }

  private:
    GCancellable* cancellable_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Both flags are guarded by mu_, as the timer thread and the calling thread share them.
    bool done_ = false;
    bool timed_out_ = false;
    std::thread timer_;
};

// Builds the message for a failed call; the caller still owns and frees `error`, which may be
// null. The deadline is checked first because a cancelled call would otherwise be reported as a
// plain cancellation. The prefix separates a service that could not be reached or is locked from
// other failures.
std::string error_text(GError* error, Deadline& deadline) {
    if (deadline.timed_out()) {
        return "Couldn't access platform secure storage: no answer from the Secret Service "
               "within " +
               std::to_string(kCallDeadline.count()) + " seconds";
    }
    std::string message = error && error->message ? error->message : "unknown error";
    bool unreachable = false;
    if (error) {
        if (error->domain == G_DBUS_ERROR) {
            // Stripping removes the remote error name GDBus puts in front and changes
            // error->message, so the text has to be copied again afterwards.
            g_dbus_error_strip_remote_error(error);
            message = error->message;
            unreachable = true;
        } else if (error->domain == G_IO_ERROR) {
            unreachable = true;
        } else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
            unreachable = true;
        }
    }
    return (unreachable ? "Couldn't access platform secure storage: "
                        : "Platform secure storage failure: ") +
           message;
}

// UTF-8 check that lets NUL through (g_utf8_validate stops at it).
bool valid_text(const char* data, size_t len) {
    // Validates each run between NULs on its own. For "ab\0cd" with length 5, it checks bytes 0 to
    // 2, moves start to 3, checks 3 to 5 and stops because no NUL is left. Empty runs, as after a
    // trailing NUL, are skipped.
    size_t start = 0;
    while (start <= len) {
        const void* nul = std::memchr(data + start, '\0', len - start);
        size_t end = nul ? static_cast<const char*>(nul) - data : len;
        if (end > start &&
            !g_utf8_validate(data + start, static_cast<gssize>(end - start), nullptr))
            return false;
        if (!nul) break;
        start = end + 1;
    }
    return true;
}

// Attribute values travel as D-Bus strings: UTF-8 without NUL.
Result<void> check_attribute(std::string_view value) {
    if (value.find('\0') != std::string_view::npos ||
        !g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
        return err("Platform secure storage failure: the entry name is not valid text");
    }
    return {};
}

// The session bus connection, which must not end the program when the bus
// goes away (GDBus's default for the shared connection). The caller unrefs it.
Result<GDBusConnection*> open_bus(Deadline& deadline) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &error);
    if (!bus) {
        // Without a timeout, every failure here means the bus could not be reached, so the access
        // wording is used directly instead of letting error_text choose by error domain.
        std::string text = deadline.timed_out()
                               ? error_text(error, deadline)
                               : std::string("Couldn't access platform secure storage: ") +
                                     (error && error->message ? error->message : "no session bus");
        g_clear_error(&error);
        return err(text);
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

// Reports a missing session bus before libsecret is called. It drops its reference at once, as its
// callers need only the outcome.
Result<void> connect_bus(Deadline& deadline) {
    QV_TRY_ASSIGN(auto bus, open_bus(deadline));
    g_object_unref(bus);
    return {};
}

// Holds no state between calls. Each operation checks its attributes, starts its own Deadline,
// opens the bus and then makes its requests with that deadline's cancellable, so a timeout in one
// operation does not affect the next.
class SecretServiceStore final : public CredentialStore {
  public:
    Result<std::optional<std::string>> read(std::string_view service,
                                            std::string_view entry) override {
        QV_TRY(check_attribute(service));
        QV_TRY(check_attribute(entry));
        Deadline deadline;
        QV_TRY(connect_bus(deadline));
        // A string_view need not end in NUL, and the C calls below need strings that do.
        std::string s(service), e(entry);
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_sync(schema(), deadline.cancellable(), &error, "service",
                                               s.c_str(), "entry", e.c_str(), nullptr);
        // The error, not a null value, marks failure: null without an error means that no item
        // matched.
        if (error) {
            std::string text = error_text(error, deadline);
            g_error_free(error);
            if (value) secret_value_unref(value);
            return err(text);
        }
        if (!value) return std::optional<std::string>{};
        gsize len = 0;
        const gchar* data = secret_value_get(value, &len);
        // The bytes belong to `value`, so they are copied before the unref. Using the length keeps
        // text after an embedded NUL.
        std::string out(data ? data : "", data ? len : 0);
        secret_value_unref(value);
        if (!valid_text(out.data(), out.size())) return err("Password cannot be UTF-8 encoded");
        return std::optional<std::string>(std::move(out));
    }

    Result<void> write(std::string_view service, std::string_view entry,
                       std::string_view text) override {
        QV_TRY(check_attribute(service));
        QV_TRY(check_attribute(entry));
        Deadline deadline;
        QV_TRY(connect_bus(deadline));
        std::string s(service), e(entry);
        // The label is only a display name, and lookups go by the attributes. Entry "token" of
        // service "app" is labelled "token.app".
        std::string label = e + "." + s;
        SecretValue* value =
            secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
        GError* error = nullptr;
        // An item in the collection with the same attributes is updated, so writing an entry again
        // replaces its secret.
        gboolean ok = secret_password_store_binary_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, deadline.cancellable(),
            &error, "service", s.c_str(), "entry", e.c_str(), nullptr);
        secret_value_unref(value);
        if (!ok || error) {
            std::string msg = error_text(error, deadline);
            // g_clear_error accepts a null error, which g_error_free does not, and this branch can
            // also be entered on `ok` alone.
            g_clear_error(&error);
            return err(msg);
        }
        return {};
    }

    Result<bool> remove(std::string_view service, std::string_view entry) override {
        QV_TRY(check_attribute(service));
        QV_TRY(check_attribute(entry));
        Deadline deadline;
        QV_TRY(connect_bus(deadline));
        std::string s(service), e(entry);
        GError* error = nullptr;
        gboolean removed =
            secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service",
                                       s.c_str(), "entry", e.c_str(), nullptr);
        if (error) {
            std::string msg = error_text(error, deadline);
            g_error_free(error);
            return err(msg);
        }
        // FALSE without an error means nothing matched, which the caller sees as false rather than
        // as a failure.
        return removed != FALSE;
    }

    // The Secret Service's own search gives the item paths; each item's
    // attributes are read after it, so an item that another client deletes
    // meanwhile is skipped instead of failing the whole listing (libsecret's
    // search loads every item and fails on one that vanished).
    Result<std::vector<std::string>> list(std::string_view service) override {
        QV_TRY(check_attribute(service));
        Deadline deadline;
        QV_TRY_ASSIGN(GDBusConnection * bus, open_bus(deadline));
        GError* error = nullptr;
        const std::string s(service);
        // All calls share `error`, and GLib requires it to be null when a call starts, so each
        // failure must clear it before the next call. The -1 selects the D-Bus default timeout,
        // and the deadline's cancellable can end the wait sooner. A reply of another type than
        // `type` also counts as an error.
        const auto call = [&](const char* path, const char* iface, const char* method,
                              GVariant* args, const char* type) {
            return g_dbus_connection_call_sync(bus, kSecretsName, path, iface, method, args,
                                               G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, -1,
                                               deadline.cancellable(), &error);
        };
        GVariantBuilder wanted;
        g_variant_builder_init(&wanted, G_VARIANT_TYPE("a{ss}"));
        // libsecret stores the schema name under this attribute. Searching for it here limits the
        // raw D-Bus search to the items that the schema-based calls would match.
        g_variant_builder_add(&wanted, "{ss}", "xdg:schema", schema()->name);
        g_variant_builder_add(&wanted, "{ss}", "service", s.c_str());
        GVariant* found = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                               "SearchItems", g_variant_new("(a{ss})", &wanted), "(aoao)");
        if (!found) {
            std::string msg = error_text(error, deadline);
            g_clear_error(&error);
            g_object_unref(bus);
            return err(msg);
        }
        std::vector<std::string> names;
        std::optional<std::string> failure;
        // SearchItems returns two path arrays, unlocked items first and locked ones second. Both
        // are listed, because reading attributes does not need the item to be unlocked.
        for (gsize list = 0; list < 2 && !failure; ++list) {
            GVariant* paths = g_variant_get_child_value(found, list);
            GVariantIter it;
            g_variant_iter_init(&it, paths);
            const char* path = nullptr;
            // "&o" lends the path without copying it, so `paths` must stay referenced until the
            // loop ends.
            while (!failure && g_variant_iter_next(&it, "&o", &path)) {
                GVariant* reply =
                    call(path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), "(v)");
                if (!reply) {
                    // An item that cannot be read is skipped, but not after a timeout: the
                    // cancellable stays cancelled, so every later call would fail too and a
                    // cut-off list would pass for a complete one.
                    if (deadline.timed_out()) failure = error_text(error, deadline);
                    g_clear_error(&error);
                    continue;
                }
                GVariant* attributes = nullptr;
                g_variant_get(reply, "(v)", &attributes);
                const char* name = nullptr;
                if (g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}")) &&
                    g_variant_lookup(attributes, "entry", "&s", &name))
                    names.emplace_back(name);
                g_variant_unref(attributes);
                g_variant_unref(reply);
            }
            g_variant_unref(paths);
        }
        g_variant_unref(found);
        g_object_unref(bus);
        if (failure) return err(*failure);
        // std::unique removes only neighbouring duplicates, so the sort must come first: b, a, b
        // becomes a, b, b and then a, b.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        return names;
    }

    // One search that loads every secret with it (libsecret asks for them in
    // one GetSecrets over its encrypted session). Locked items, or an item
    // another client deletes meanwhile, fail the call: the caller then reads
    // the entries one by one, as it would without this.
    Result<std::map<std::string, std::optional<std::string>>> read_all(
        std::string_view service) override {
        QV_TRY(check_attribute(service));
        Deadline deadline;
        QV_TRY(connect_bus(deadline));
        GError* error = nullptr;
        SecretService* secrets =
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
        if (!secrets) {
            std::string msg = error_text(error, deadline);
            g_clear_error(&error);
            return err(msg);
        }
        const std::string s(service);
        // The table has no free functions and only borrows its strings, so `s` has to outlive the
        // search.
        GHashTable* wanted = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(wanted, const_cast<char*>("service"), const_cast<char*>(s.c_str()));
        GList* items = secret_service_search_sync(
            secrets, schema(), wanted,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
            deadline.cancellable(), &error);
        g_hash_table_unref(wanted);
        g_object_unref(secrets);
        if (error) {
            std::string msg = error_text(error, deadline);
            g_clear_error(&error);
            g_list_free_full(items, g_object_unref);
            return err(msg);
        }
        std::map<std::string, std::optional<std::string>> out;
        std::optional<std::string> failure;
        for (GList* at = items; at && !failure; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            // Checked before any reference is taken from the item, so leaving the loop here has
            // only the list itself to free.
            if (secret_item_get_locked(item)) {
                failure = "Couldn't access platform secure storage: an entry is locked";
                break;
            }
            GHashTable* attributes = secret_item_get_attributes(item);
            const auto* name =
                attributes ? static_cast<const char*>(g_hash_table_lookup(attributes, "entry"))
                           : nullptr;
            SecretValue* value = secret_item_get_secret(item);
            // A missing secret fails the whole call, so the caller does not take a partial map for
            // the full set. An item without a name is ignored.
            if (name && !value) failure = "Platform secure storage failure: a secret did not load";
            if (name && value) {
                gsize len = 0;
                const gchar* data = secret_value_get(value, &len);
                std::string text(data ? data : "", data ? len : 0);
                // Two items of one name: the one-by-one read decides.
                if (out.contains(name) || !valid_text(text.data(), text.size()))
                    out[name] = std::nullopt;
                else
                    out[name] = std::move(text);
            }
            if (value) secret_value_unref(value);
            if (attributes) g_hash_table_unref(attributes);
        }
        g_list_free_full(items, g_object_unref);
        if (failure) return err(*failure);
        return out;
    }
};

}  // namespace

// Creating the store does not contact the bus, so an unreachable service shows up as an error from
// the first operation, not here.
std::shared_ptr<CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace qv::platform
