#include "token_store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>

#include <unistd.h>

#include <libsecret/secret.h>

#include "config.hpp"
#include "files.hpp"
#include "json.hpp"
#include "links.hpp"
#include "log.hpp"
#include "text.hpp"
#include "thread.hpp"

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

// Cancels the keychain steps that run past their limit. One thread for the whole process, started
// at the first step and waiting without end after: however many steps a keychain that never
// answers is given, they cost that one thread.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    // Watches a cancellable until `disarm`; false when no thread could watch it.
    bool arm(GCancellable* cancellable, Clock::time_point deadline) {
        std::lock_guard guard(lock_);
        if (!running_) {
            if (!spawn_detached("tarvex-keyring", [this] { watch(); })) return false;
            running_ = true;
        }
        due_.emplace(cancellable, deadline);
        woken_.notify_one();
        return true;
    }
    void disarm(GCancellable* cancellable) {
        std::lock_guard guard(lock_);
        due_.erase(cancellable);
    }

private:
    [[noreturn]] void watch() {
        std::unique_lock guard(lock_);
        for (;;) {
            const auto now = Clock::now();
            auto next = Clock::time_point::max();
            for (auto& [cancellable, deadline] : due_) {
                if (deadline <= now)
                    g_cancellable_cancel(cancellable);  // from any thread; the step it guards ends at once
                else
                    next = std::min(next, deadline);
            }
            if (next == Clock::time_point::max())
                woken_.wait(guard);
            else
                woken_.wait_until(guard, next);
        }
    }

    std::mutex lock_;
    std::condition_variable woken_;
    std::map<GCancellable*, Clock::time_point> due_;
    bool running_ = false;
};

Watchdog& watchdog() {
    static Watchdog* dog = new Watchdog;  // its thread uses it until the process ends
    return *dog;
}

class SecretService final : public Keychain {
public:
    explicit SecretService(std::chrono::milliseconds limit) : limit_(limit) {}

    Result<std::optional<std::string>> get(std::string_view account) override {
        const std::string name(account);
        gchar* password = nullptr;
        TRY(bounded([&](GCancellable* cancellable, GError** error) {
            password = secret_password_lookup_sync(schema(), cancellable, error, "service", service, "account",
                                                   name.c_str(), nullptr);
        }));
        if (password == nullptr) return std::optional<std::string>();
        std::string value(password);
        secret_password_free(password);
        if (!text::valid_utf8(value)) return Error("the stored token is not valid UTF-8");
        return std::optional<std::string>(std::move(value));
    }

    Result<void> set(std::string_view account, std::string_view password) override {
        const std::string name(account), secret(password);
        const std::string label = fmt::format("Corvale ({})", name);
        gboolean stored = FALSE;
        TRY(bounded([&](GCancellable* cancellable, GError** error) {
            stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                cancellable, error, "service", service, "account", name.c_str(), nullptr);
        }));
        if (!stored) return Error("the Secret Service did not keep it");
        return {};
    }

    Result<bool> remove(std::string_view account) override {
        const std::string name(account);
        gboolean removed = FALSE;
        TRY(bounded([&](GCancellable* cancellable, GError** error) {
            removed = secret_password_clear_sync(schema(), cancellable, error, "service", service, "account",
                                                 name.c_str(), nullptr);
        }));
        return removed != FALSE;
    }

private:
    // Runs one step, cancelled once it runs past the limit (a keyring that never answers, or a
    // prompt to unlock it that nobody sees). After one such step the keyring is not asked again
    // in this run: every later one would wait as long for nothing.
    template <typename Step>
    Result<void> bounded(Step step) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit_).count();
        const std::string silent = fmt::format("the Secret Service did not answer within {} s", seconds);
        if (silent_.load()) return Error(silent);
        GCancellable* cancellable = g_cancellable_new();
        const bool armed = watchdog().arm(cancellable, Watchdog::Clock::now() + limit_);
        GError* error = nullptr;
        step(armed ? cancellable : nullptr, &error);
        if (armed) watchdog().disarm(cancellable);
        const bool late = g_cancellable_is_cancelled(cancellable);
        g_object_unref(cancellable);
        if (late) {
            if (error != nullptr) g_error_free(error);
            silent_.store(true);
            return Error(silent);
        }
        if (error != nullptr) return take(error);
        return {};
    }

    std::chrono::milliseconds limit_;
    std::atomic<bool> silent_{false};
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
    static const std::shared_ptr<Keychain> keychain = secret_service(keychain_limit);
    return keychain;
}

std::shared_ptr<Keychain> secret_service(std::chrono::milliseconds limit) {
    return std::make_shared<SecretService>(limit);
}

bool RefusedTokens::has(std::string_view token) const {
    std::lock_guard guard(lock_);
    return std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
}

void RefusedTokens::add(std::string_view token) {
    std::lock_guard guard(lock_);
    if (std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end()) return;
    if (tokens_.size() >= most) tokens_.pop_front();
    tokens_.emplace_back(token);
}

TokenStore::TokenStore(std::string address, std::filesystem::path file, std::shared_ptr<Keychain> keychain,
                       std::shared_ptr<RefusedTokens> refused)
    : address_(std::move(address)),
      file_(std::move(file)),
      keychain_(std::move(keychain)),
      refused_(refused ? std::move(refused) : std::make_shared<RefusedTokens>()) {}

std::optional<std::string> TokenStore::load() {
    std::lock_guard guard(lock_);
    if (auto token = read(address_)) return token;
    for (const std::string& former : links::former_sockets(address_)) {
        if (auto token = read(former)) {
            log::info(targets::config, "using the token kept for {}, the address {} had before", former, address_);
            // Used all the same: it is still kept under the former address.
            if (auto kept = keep(*token); !kept)
                log::warn(targets::config, "the token could not be kept for {}: {}", address_, kept.error().text());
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
    if (refused) refused_->add(*refused);
    forget_one(address_, refused);
    for (const std::string& former : links::former_sockets(address_)) forget_one(former, refused);
}

std::optional<std::string> TokenStore::read(const std::string& address) {
    // A member of the file is there only because the keychain refused the token when it came,
    // so it is newer than whatever the keychain holds for that address (a locked keychain may
    // refuse to forget the older one too).
    auto tokens = config::read_tokens(file_);
    if (auto found = tokens.find(address); found != tokens.end() && !refused_->has(found->second))
        return std::move(found->second);
    auto password = keychain_->get(address);
    if (password && *password && !(*password)->empty() && !refused_->has(**password)) return std::move(**password);
    if (!password)
        log::warn(targets::config, "the system keychain could not be read ({}); trying the token file",
                  password.error().text());
    return std::nullopt;
}

Result<void> TokenStore::keep(std::string_view token) {
    auto set = keychain_->set(address_, token);
    if (set) {
        // The file is read first: an older token left there would be used in place of this one.
        if (auto removed = update_file(address_, std::nullopt); !removed) {
            const auto left = config::read_tokens(file_);
            if (auto older = left.find(address_); older != left.end() && older->second != token)
                return Error(fmt::format("it is in the system keychain, but an older token in {} could not be removed ({})",
                                         file_.string(), removed.error().chain().back()));
        }
        return {};
    }
    log::warn(targets::config, "the system keychain could not keep the token ({}); keeping it in a file only you can read",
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
            log::warn(targets::config, "the system keychain could not be read ({}); its token is kept",
                      stored.error().text());
    }
    if (remove)
        if (auto removed = keychain_->remove(address); !removed)
            log::warn(targets::config, "the system keychain could not forget the token ({})", removed.error().text());
    (void)update_file(address, std::nullopt, refused);
}

Result<void> TokenStore::update_file(const std::string& address, std::optional<std::string_view> token,
                                     std::optional<std::string_view> only) {
    const auto failed = [&](const Error& error) -> Result<void> {
        log::warn(targets::config, "cannot write {}: {}", file_.string(), error.text());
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
