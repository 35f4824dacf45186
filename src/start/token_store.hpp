// The tokens that servers give this computer, one per server address: in the Secret Service,
// and only when that cannot take them, in tokens.json, which only this user can read.
// No record written here ever shows a token.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarvex {

// The system keychain as the token store sees it: one password per account (the server
// address) under the app's service.
class Keychain {
public:
    virtual ~Keychain() = default;
    // The password; none when there is no such item.
    virtual Result<std::optional<std::string>> get(std::string_view account) = 0;
    // Creates the item or replaces its password.
    virtual Result<void> set(std::string_view account, std::string_view password) = 0;
    // True when an item was deleted, false when there was none.
    virtual Result<bool> remove(std::string_view account) = 0;
};

// How long one keychain step may take: room for a person to unlock the keyring at a prompt, and
// a bound for a keyring that never answers (a prompt nobody sees, a daemon that hangs).
inline constexpr std::chrono::seconds keychain_limit{30};

// The Secret Service through libsecret, one for the whole process.
std::shared_ptr<Keychain> system_keychain();
// The same with another limit; a step past it fails ("did not answer within … s"), and so does
// every later step of that keychain, at once.
std::shared_ptr<Keychain> secret_service(std::chrono::milliseconds limit);

// The tokens that a server refused in one run, shared by that run's stores: never offered
// again. Bounded: each comes from a server's refusal, and the oldest go first.
class RefusedTokens {
public:
    bool has(std::string_view token) const;
    void add(std::string_view token);

private:
    static constexpr std::size_t most = 16;
    mutable std::mutex lock_;
    std::deque<std::string> tokens_;
};

class TokenStore {
public:
    // `refused`: the run's refused tokens (none: the store keeps its own).
    TokenStore(std::string address, std::filesystem::path file,
               std::shared_ptr<Keychain> keychain = system_keychain(),
               std::shared_ptr<RefusedTokens> refused = nullptr);

    const std::string& address() const { return address_; }
    const std::filesystem::path& file() const { return file_; }
    // For the stores that follow this one in the run (another account, or back).
    const std::shared_ptr<RefusedTokens>& refused() const { return refused_; }

    // The token of this address, else one kept under a former address of the same server
    // (which is then kept for this address too), else none. A token that a server refused in
    // this run is never given again, wherever it is still kept.
    std::optional<std::string> load();
    // Keeps the token; an error, saying why, when it is kept nowhere, or when an older token
    // for this address stays in the file (which is read first) and would be used in its place.
    Result<void> save(std::string_view token);
    // Forgets the token of this address and of each former address of the same server. With
    // `refused`, only the copies equal to it go: the keychain item and the file member are
    // kept apart (one while the keychain was locked, or by another run), and the other copy
    // may be a newer token that still works. A refused token is not given again in this run,
    // also where it cannot be removed.
    void forget(std::optional<std::string_view> refused = std::nullopt);

private:
    std::optional<std::string> read(const std::string& address);
    Result<void> keep(std::string_view token);
    void forget_one(const std::string& address, std::optional<std::string_view> refused);
    // Sets (token given) or removes the member of `address` in the file; a removal with
    // `only` takes the member only when it holds that token.
    Result<void> update_file(const std::string& address, std::optional<std::string_view> token,
                             std::optional<std::string_view> only = std::nullopt);

    std::string address_;
    std::filesystem::path file_;
    std::shared_ptr<Keychain> keychain_;
    std::shared_ptr<RefusedTokens> refused_;
    std::mutex lock_;
};

}  // namespace tarvex
