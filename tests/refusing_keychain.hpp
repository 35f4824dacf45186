// A keychain that takes and gives nothing, as a desktop without a Secret Service, each step
// refused with the same reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "token_store.hpp"

namespace tarvex::testing {

class RefusingKeychain final : public Keychain {
public:
    explicit RefusingKeychain(std::string why = "no Secret Service") : why_(std::move(why)) {}

    Result<std::optional<std::string>> get(std::string_view) override { return Error(why_); }
    Result<void> set(std::string_view, std::string_view) override { return Error(why_); }
    Result<bool> remove(std::string_view) override { return Error(why_); }

private:
    std::string why_;
};

}  // namespace tarvex::testing
