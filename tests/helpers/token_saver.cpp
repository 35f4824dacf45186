// Runs of the app that keep tokens in the token file, as one does without a keychain, for the
// tests of two runs at once: "token_saver FOLDER NAME COUNT ROUNDS" answers "ready PID"; then
// for each round R it waits for a line on its input, keeps COUNT tokens (address
// "wss://NAME-I/desktop", token "tok-NAME-I") in FOLDER/R/tokens.json and makes the file
// FOLDER/done-R-NAME. It ends when its input closes.
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

#include "log.hpp"
#include "refusing_keychain.hpp"

namespace {

bool number(const char* text, int& out) {
    const std::string_view s(text);
    return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc();
}

}  // namespace

int main(int argc, char** argv) {
    int count = 0, rounds = 0;
    if (argc != 5 || !number(argv[3], count) || !number(argv[4], rounds)) return 2;
    const std::filesystem::path folder = argv[1];
    const std::string name = argv[2];
    // The keychain's warnings are expected here; failures to write show in the file.
    (void)tarvex::log::install(*tarvex::log::Filter::parse("off"), -1, false);
    const auto keychain = std::make_shared<tarvex::testing::RefusingKeychain>("no keychain");

    std::cout << "ready " << ::getpid() << std::endl;
    std::string line;
    for (int round = 0; round < rounds && std::getline(std::cin, line); ++round) {
        const auto file = folder / std::to_string(round) / "tokens.json";
        for (int i = 0; i < count; ++i) {
            const std::string address = "wss://" + name + "-" + std::to_string(i) + "/desktop";
            if (auto saved = tarvex::TokenStore(address, file, keychain).save("tok-" + name + "-" + std::to_string(i));
                !saved) {
                std::cerr << "not kept: " << saved.error().text() << std::endl;
                return 1;
            }
        }
        std::ofstream(folder / ("done-" + std::to_string(round) + "-" + name));
    }
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
