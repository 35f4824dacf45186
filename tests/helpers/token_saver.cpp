// A run of the app that keeps tokens in the token file, as one does without a keychain, for
// the tests of two runs at once: "token_saver FILE NAME COUNT" answers "ready PID", waits for a
// line on its input, keeps COUNT tokens (address "wss://NAME-I/desktop", token "tok-NAME-I")
// and ends when its input closes.
#include <charconv>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

#include "log.hpp"
#include "token_store.hpp"

namespace {

class NoKeychain final : public tarvex::Keychain {
public:
    tarvex::Result<std::optional<std::string>> get(std::string_view) override { return tarvex::Error("no keychain"); }
    tarvex::Result<void> set(std::string_view, std::string_view) override { return tarvex::Error("no keychain"); }
    tarvex::Result<bool> remove(std::string_view) override { return tarvex::Error("no keychain"); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string file = argv[1], name = argv[2], count_text = argv[3];
    int count = 0;
    if (std::from_chars(count_text.data(), count_text.data() + count_text.size(), count).ec != std::errc()) return 2;
    // The keychain's warnings are expected here; failures to write show in the file.
    (void)tarvex::log::install(*tarvex::log::Filter::parse("off"), -1, false);
    const auto keychain = std::make_shared<NoKeychain>();

    std::cout << "ready " << ::getpid() << std::endl;
    std::string line;
    if (!std::getline(std::cin, line)) return 0;
    for (int i = 0; i < count; ++i) {
        const std::string address = "wss://" + name + "-" + std::to_string(i) + "/desktop";
        tarvex::TokenStore(address, file, keychain).save("tok-" + name + "-" + std::to_string(i));
    }
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
