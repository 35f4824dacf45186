#include "token_store.hpp"

#include <cerrno>

#include <unistd.h>

#include <libsecret/secret.h>

#include "config.hpp"
#include "files.hpp"
#include "json.hpp"
#include "links.hpp"
#include "log.hpp"
#include "text.hpp"

namespace tarvex {

namespace {

constexpr const char* service = "vkdzd.if9.eqgedv.ksqoqax";

const SecretSchema* schema() {
    static const SecretSchema value = {
        service,
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

Error take(GError* error) {
    Error out(error != nullptr && error->message != nullptr ? error->message : "the Secret Service failed");
    if (error != nullptr) g_error_free(error);
    return out;
}

class SecretService final : public Keychain {
public:
    Result<std::optional<std::string>> get(std::string_view account) override {
        const std::string name(account);
        GError* error = nullptr;
        gchar* password =
            secret_password_lookup_sync(schema(), nullptr, &error, "service", service, "account", name.c_str(), nullptr);
        if (error != nullptr) return take(error);
        if (password == nullptr) return std::optional<std::string>();
        std::string value(password);
        secret_password_free(password);
        if (!text::valid_utf8(value)) return Error("the stored token is not valid UTF-8");
        return std::optional<std::string>(std::move(value));
    }

    Result<void> set(std::string_view account, std::string_view password) override {
        const std::string name(account), secret(password);
        const std::string label = fmt::format("Corvale ({})", name);
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                           secret.c_str(), nullptr, &error, "service", service,
                                                           "account", name.c_str(), nullptr);
        if (error != nullptr) return take(error);
        if (!stored) return Error("the Secret Service did not keep it");
        return {};
    }

    Result<bool> remove(std::string_view account) override {
        const std::string name(account);
        GError* error = nullptr;
        const gboolean removed =
            secret_password_clear_sync(schema(), nullptr, &error, "service", service, "account", name.c_str(), nullptr);
        if (error != nullptr) return take(error);
        return removed != FALSE;
    }
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
    static const std::shared_ptr<Keychain> keychain = std::make_shared<SecretService>();
    return keychain;
}

TokenStore::TokenStore(std::string address, std::filesystem::path file, std::shared_ptr<Keychain> keychain)
    : address_(std::move(address)), file_(std::move(file)), keychain_(std::move(keychain)) {}

std::optional<std::string> TokenStore::load() {
    std::lock_guard guard(lock_);
    if (auto token = read(address_)) return token;
    for (const std::string& former : links::former_sockets(address_)) {
        if (auto token = read(former)) {
            log::info(config::target, "using the token kept for {}, the address {} had before", former, address_);
            // Used all the same: it is still kept under the former address.
            if (auto kept = keep(*token); !kept)
                log::warn(config::target, "the token could not be kept for {}: {}", address_, kept.error().text());
            return token;
        }
    }
    return std::nullopt;
}

Result<void> TokenStore::save(std::string_view token) {
    std::lock_guard guard(lock_);
    return keep(token);
}

void TokenStore::forget(std::optional<std::string_view> refused) {
    std::lock_guard guard(lock_);
    forget_one(address_, refused);
    for (const std::string& former : links::former_sockets(address_)) forget_one(former, refused);
}

std::optional<std::string> TokenStore::read(const std::string& address) {
    // A member of the file is there only because the keychain refused the token when it came,
    // so it is newer than whatever the keychain holds for that address (a locked keychain may
    // refuse to forget the older one too).
    auto tokens = config::read_tokens(file_);
    if (auto found = tokens.find(address); found != tokens.end()) return std::move(found->second);
    auto password = keychain_->get(address);
    if (password && *password && !(*password)->empty()) return std::move(**password);
    if (!password)
        log::warn(config::target, "the system keychain could not be read ({}); trying the token file",
                  password.error().text());
    return std::nullopt;
}

Result<void> TokenStore::keep(std::string_view token) {
    auto set = keychain_->set(address_, token);
    if (set) {
        (void)update_file(address_, std::nullopt);
        return {};
    }
    log::warn(config::target, "the system keychain could not keep the token ({}); keeping it in a file only you can read",
              set.error().text());
    auto kept = update_file(address_, token);
    // An older token there must not come back once the keychain opens again.
    (void)keychain_->remove(address_);
    if (kept) return {};
    return Error(fmt::format("the system keychain could not keep it ({}), and {}", set.error().text(), kept.error().text()));
}

void TokenStore::forget_one(const std::string& address, std::optional<std::string_view> refused) {
    bool remove = true;
    if (refused) {
        // Only the refused token goes: a keychain that cannot be read keeps its item, which
        // may be the newer one.
        auto stored = keychain_->get(address);
        remove = stored && *stored && **stored == *refused;
        if (!stored)
            log::warn(config::target, "the system keychain could not be read ({}); its token is kept",
                      stored.error().text());
    }
    if (remove)
        if (auto removed = keychain_->remove(address); !removed)
            log::warn(config::target, "the system keychain could not forget the token ({})", removed.error().text());
    (void)update_file(address, std::nullopt, refused);
}

Result<void> TokenStore::update_file(const std::string& address, std::optional<std::string_view> token,
                                     std::optional<std::string_view> only) {
    const auto failed = [&](const Error& error) -> Result<void> {
        log::warn(config::target, "cannot write {}: {}", file_.string(), error.text());
        return error.context(fmt::format("cannot write {}", file_.string()));
    };
    // Stores of other addresses, in this run or in another one, share the file: their
    // read-change-write steps take turns, so none writes back a map that misses another's change.
    auto lock = config::FileLock::take(file_);
    if (!lock) return failed(lock.error());
    const config::FileText current = config::read_file(file_);
    std::map<std::string, std::string> tokens;
    if (current.state == config::FileText::State::Read)
        if (auto read = config::tokens_from_json(current.text)) tokens = std::move(read).value();
    const auto before = tokens;
    if (token)
        tokens[address] = std::string(*token);
    else if (auto found = tokens.find(address); found != tokens.end() && (!only || found->second == *only))
        tokens.erase(found);
    if (tokens == before) return {};

    if (tokens.empty()) {
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return failed(Error(files::describe(errno)));
        return {};
    }
    // std::map keeps the addresses in byte order.
    json::Writer w(true);
    w.begin_object();
    for (const auto& [name, value] : tokens) w.key(name).string(value);
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) return failed(text.error());
    // Stores of other runs take the lock too; anyone else's change since the read is kept beside.
    auto replaced = config::replace(file_, *text, current, [&](const config::FileText& found) {
        using config::Version;
        if (found.state == config::FileText::State::Missing) return Version::Ours;
        if (found.state != config::FileText::State::Read || !config::tokens_from_json(found.text).ok())
            return Version::Unusable;
        return found.text == current.text || found.text == *text ? Version::Ours : Version::Changed;
    });
    if (!replaced) return failed(replaced.error());
    return {};
}

}  // namespace tarvex
