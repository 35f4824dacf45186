// Shared helpers of the state machine's tests: building events, states in a known situation,
// and reading action lists as their debug texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state.hpp"

namespace tarvex::test {

// Some time well after the epoch, so that "earlier than" cases have room.
inline constexpr Millis T0 = 1'700'000'000'000;

// A moment at which both clocks read `t`; a test of a clock step gives the two apart.
constexpr Now at(Millis t) { return Now{t, t}; }

inline std::vector<std::string> texts(const std::vector<Action>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(a.debug());
    return out;
}

using Texts = std::vector<std::string>;

template <typename E>
Event ev(E e) {
    return Event{std::move(e)};
}
template <typename C>
Event cmd(C c) {
    return Event{Event::Command{Command{std::move(c)}}};
}
template <typename M>
Event srv(M m) {
    return Event{Event::Server{ServerMessage{std::move(m)}}};
}

inline DetectedCall call(std::string app, std::uint32_t pid) {
    return DetectedCall{std::move(app), "bundle." + std::to_string(pid), std::nullopt, pid};
}

inline Event calls(std::vector<DetectedCall> list) { return ev(Event::Calls{std::move(list)}); }

inline StateStart base_start() {
    StateStart s;
    s.device_name = "desk";
    s.os = "linux";
    s.version = "0.3.7";
    s.web = "https://acme.corvale.app";
    s.settings.lang = "en";
    s.settings.screen = false;
    return s;
}

inline const std::vector<Project>& sales() {
    static const std::vector<Project> p{{"p1", "Sales"}, {"p2", "Support"}};
    return p;
}

inline ServerMessage::Welcome welcome(std::optional<Meeting> meeting = std::nullopt) {
    ServerMessage::Welcome w;
    w.user = User{"u1", "Ana"};
    w.device_id = "dev1";
    w.projects = sales();
    w.meeting = std::move(meeting);
    return w;
}

inline Meeting meeting(std::string id, std::optional<std::string> app = std::nullopt) {
    Meeting m;
    m.id = std::move(id);
    m.project_id = "p2";
    m.title = "Weekly";
    m.started_at = T0 - 30'000;
    if (app) {
        m.external = ExternalCall{};
        m.external->app = *app;
    }
    return m;
}

// A state with a token for the account "acme", not connected.
inline State signed_in(StateStart start = base_start()) {
    start.token = "tok-1";
    State s(std::move(start));
    s.account = "acme";
    s.accounts = {"acme", "beta"};
    return s;
}

// Connects and takes the server's welcome, so the state is Ready with the sales projects and
// the first of them chosen.
inline void make_ready(State& s, Millis now = T0) {
    s.on(at(now), ev(Event::Connected{}));
    s.on(at(now), srv(welcome()));
    ASSERT_EQ(s.connection, Connection::Ready);
}

inline State ready(StateStart start = base_start()) {
    State s = signed_in(std::move(start));
    make_ready(s);
    return s;
}

// --pair for the account "acme" (with --listen when given): pairing asked for and the socket
// open, unless not `connected`.
inline State asking(bool one_shot = false, std::optional<std::string> listen = std::nullopt, bool connected = true) {
    StateStart start = base_start();
    start.pair_at_start = true;
    start.quit_when_done = one_shot;
    start.listen_target = std::move(listen);
    State s(start);
    s.account = "acme";
    s.on(at(T0), ev(Event::Started{}));
    if (connected) s.on(at(T0), ev(Event::Connected{}));
    return s;
}

}  // namespace tarvex::test
