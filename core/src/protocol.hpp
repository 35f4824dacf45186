// The messages exchanged with the server: what it sends (ServerMessage), what the app sends
// (ClientMessage) and the binary audio frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"

namespace tarvex {

namespace json {
class Writer;
}

// ---- payload records of the server's messages ----

struct Project {
    std::string id;
    std::string name;
    friend bool operator==(const Project&, const Project&) = default;
};

struct User {
    std::string id;
    std::string name;
    friend bool operator==(const User&, const User&) = default;
};

struct Capturing {
    bool mic = false;
    bool system = false;
    bool screen = false;
    friend bool operator==(const Capturing&, const Capturing&) = default;
};

struct Transcribing {
    bool ok = false;
    std::optional<std::string> problem;
    friend bool operator==(const Transcribing&, const Transcribing&) = default;
};

struct ExternalCall {
    User owner;
    std::string app;
    std::string device;
    Capturing capturing;
    bool connected = false;
    Transcribing transcribing;
    friend bool operator==(const ExternalCall&, const ExternalCall&) = default;
};

struct Meeting {
    std::string id;
    std::string project_id;
    std::string title;
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> ended_at;
    std::uint32_t lines = 0;
    std::uint32_t captures = 0;
    std::optional<ExternalCall> external;
    friend bool operator==(const Meeting&, const Meeting&) = default;
};

enum class AgentKind : std::uint8_t { Said, Suggested };

// ---- ServerMessage ----

namespace server {
struct PairCode {
    std::string code;
    std::uint64_t expires_at = 0;
    std::optional<std::string> web;
    friend bool operator==(const PairCode&, const PairCode&) = default;
};
struct Paired {
    std::string token;
    User user;
    std::string device_id;
    friend bool operator==(const Paired&, const Paired&) = default;
};
struct Welcome {
    User user;
    std::string device_id;
    std::vector<Project> projects;
    std::optional<tarvex::Meeting> meeting;
    std::optional<std::string> last_project_id;
    std::optional<std::string> web;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Denied {
    std::string reason;
    friend bool operator==(const Denied&, const Denied&) = default;
};
struct Projects {
    std::vector<Project> projects;
    friend bool operator==(const Projects&, const Projects&) = default;
};
struct Meeting {
    tarvex::Meeting meeting;
    friend bool operator==(const Meeting&, const Meeting&) = default;
};
struct MeetingEnded {
    std::string meeting_id;
    std::string reason;
    friend bool operator==(const MeetingEnded&, const MeetingEnded&) = default;
};
struct Agent {
    std::string meeting_id;
    AgentKind kind = AgentKind::Said;
    std::string text;
    friend bool operator==(const Agent&, const Agent&) = default;
};
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
struct WebTicket {
    std::optional<std::string> ticket;
    std::optional<std::uint64_t> expires_at;
    std::optional<std::string> reason;
    friend bool operator==(const WebTicket&, const WebTicket&) = default;
};
struct Update {
    std::string version;
    std::string url;
    friend bool operator==(const Update&, const Update&) = default;
};
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace server

struct ServerMessage {
    using PairCode = server::PairCode;
    using Paired = server::Paired;
    using Welcome = server::Welcome;
    using Denied = server::Denied;
    using Projects = server::Projects;
    using Meeting = server::Meeting;
    using MeetingEnded = server::MeetingEnded;
    using Agent = server::Agent;
    using Error = server::Error;
    using WebTicket = server::WebTicket;
    using Update = server::Update;
    using Pong = server::Pong;
    using Unknown = server::Unknown;

    std::variant<PairCode, Paired, Welcome, Denied, Projects, Meeting, MeetingEnded, Agent, Error, WebTicket, Update,
                 Pong, Unknown>
        v;

    // Reads the text of one WebSocket text message. Any text yields a message or an error.
    static Result<ServerMessage> deserialize(std::string_view text);

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }

    friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// ---- ClientMessage ----

struct Device {
    std::string name;
    std::string os;
    std::string version;
    friend bool operator==(const Device&, const Device&) = default;
};

namespace client {
struct PairStart {
    Device device;
    friend bool operator==(const PairStart&, const PairStart&) = default;
};
struct Hello {
    std::string token;
    Device device;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct MeetingStart {
    std::string project_id;
    std::string app;
    std::optional<std::string> title;
    std::optional<std::string> lang;
    friend bool operator==(const MeetingStart&, const MeetingStart&) = default;
};
struct MeetingResume {
    std::string meeting_id;
    friend bool operator==(const MeetingResume&, const MeetingResume&) = default;
};
struct MeetingEnd {
    friend bool operator==(const MeetingEnd&, const MeetingEnd&) = default;
};
struct Capturing {
    bool mic = false;
    bool system = false;
    bool screen = false;
    friend bool operator==(const Capturing&, const Capturing&) = default;
};
struct Capture {
    std::string media_type;
    std::string data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Capture&, const Capture&) = default;
};
struct WebTicket {
    friend bool operator==(const WebTicket&, const WebTicket&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
}  // namespace client

struct ClientMessage {
    using PairStart = client::PairStart;
    using Hello = client::Hello;
    using MeetingStart = client::MeetingStart;
    using MeetingResume = client::MeetingResume;
    using MeetingEnd = client::MeetingEnd;
    using Capturing = client::Capturing;
    using Capture = client::Capture;
    using WebTicket = client::WebTicket;
    using Ping = client::Ping;

    std::variant<PairStart, Hello, MeetingStart, MeetingResume, MeetingEnd, Capturing, Capture, WebTicket, Ping> v;

    // The kind's name, the value of "t" ("meeting_start", …).
    std::string_view kind() const;
    // The compact JSON text: "t" first, then the fields in order; an absent optional member is
    // left out, never written as null.
    Result<std::string> to_json() const;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }

    friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

namespace protocol {

// A kind of server message this version reads: the value of its "t" and the members it reads.
struct ServerKind {
    std::string_view name;
    std::span<const std::string_view> members;
};
std::span<const ServerKind> server_kinds();

// Writes the member "device":{"name":…,"os":…,"version":…} into an object being written; a text
// that is not valid UTF-8 makes the writer's result an error.
void write_device(json::Writer& w, const Device& device);

// One binary frame: the source byte (0 microphone, 1 call or computer audio), then the
// samples as signed 16-bit little-endian; one allocation of exactly 1 + 2n bytes.
std::vector<std::uint8_t> audio_frame(std::uint8_t source, std::span<const std::int16_t> samples);

}  // namespace protocol
}  // namespace tarvex
