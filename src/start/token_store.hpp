// The tokens that servers give this computer, one per server address: in the Secret Service,
// and only when that cannot take them, in tokens.json, which only this user can read.
// No record written here ever shows a token.
#pragma once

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

// The Secret Service through libsecret, one for the whole process.
std::shared_ptr<Keychain> system_keychain();

class TokenStore {
public:
    TokenStore(std::string address, std::filesystem::path file,
               std::shared_ptr<Keychain> keychain = system_keychain());

    const std::string& address() const { return address_; }
    const std::filesystem::path& file() const { return file_; }

    // The token of this address, else one kept under a former address of the same server
    // (which is then kept for this address too), else none.
    std::optional<std::string> load();
    // Keeps the token; an error, saying why each place refused it, when it is kept nowhere.
    Result<void> save(std::string_view token);
    // Forgets the token of this address and of each former address of the same server. With
    // `refused`, only the copies equal to it go: the keychain item and the file member are
    // kept apart (one while the keychain was locked, or by another run), and the other copy
    // may be a newer token that still works.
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
    std::mutex lock_;
};

}  // namespace tarvex
