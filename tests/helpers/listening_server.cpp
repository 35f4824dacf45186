// A stand-in for the Corvale server in the listening benchmark, on the loopback interface: it
// welcomes the app, answers its pings, starts the meeting that it asks for, and counts what
// arrives.
//
//   listening_server
//
// Prints "ready PORT SOCKET" (SOCKET: the address under which the app keeps its token); answers
// each line on its standard input with "mic N call N captures N" (audio frames of the
// microphone and of the call, capture messages); ends when its standard input closes.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "app_server.hpp"
#include "links.hpp"

int main() {
    using tarvex::testing::ScriptedServer;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string started = std::to_string(now);
    ScriptedServer server([&](const std::string& got) -> std::vector<std::string> {
        if (got.find(R"("t":"hello")") != std::string::npos)
            return {R"({"t":"welcome","user":{"id":"u1","name":"Ana Lima"},"deviceId":"d1","projects":[{"id":"p1","name":"Sales"}]})"};
        if (got.find(R"("t":"meeting_start")") != std::string::npos)
            return {R"({"t":"meeting","meeting":{"id":"m1","projectId":"p1","title":"Call","startedAt":)" + started + "}}"};
        if (got.find(R"("t":"ping")") != std::string::npos) return {R"({"t":"pong"})"};
        return {};
    });
    const auto place = tarvex::links::place(server.address());
    if (!place) {
        std::fprintf(stderr, "listening_server: %s\n", place.error().text().c_str());
        return 1;
    }
    const std::string address = server.address();
    std::printf("ready %s %s\n", address.substr(address.rfind(':') + 1).c_str(), place->socket.c_str());
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        std::size_t captures = 0;
        for (const std::string& m : server.received())
            if (m.find(R"("t":"capture")") != std::string::npos) ++captures;
        std::printf("mic %llu call %llu captures %zu\n", static_cast<unsigned long long>(server.binary(0)),
                    static_cast<unsigned long long>(server.binary(1)), captures);
        std::fflush(stdout);
    }
    return 0;
}
