/*
 * Turns the server's JSON text into ServerMessage values, turns client messages into JSON text,
 * and builds the binary audio frame. Reading runs deserialize → json::parse, which keeps only the
 * members that read_by_some_kind accepts → the "t" member → read_kind. read_kind finds the kind's
 * row in kind_readers and hands its reader a Top limited to that kind's member names. kind_readers
 * also feeds the parse filter and server_kinds, so one member list decides both what survives
 * parsing and what the reader may ask for. Writing takes the "t" name from kind_names by variant
 * index and visits the variant for the other members.
 */
#include "protocol.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "json.hpp"
#include "text.hpp"

namespace tarvex {

namespace {

using json::Value;

// The server is a peer we do not control: every reader below returns an error value for any
// shape it does not expect, and never trusts a field to be there or to have its type.

Result<const Value*> member(const Value& object, std::string_view key) {
    // Every member is scanned rather than stopping at the first match, so a key given twice is an
    // error and never a silent pick. An absent key gives a null pointer, not an error, so each
    // caller decides whether absence is allowed.
    const Value* found = nullptr;
    for (const auto& m : object.members()) {
        if (m.key != key) continue;
        if (found) return Error(fmt::format("\"{}\" is given twice", key));
        found = &m.value;
    }
    return found;
}

// The top of one kind's message. Its reader may take only the members that the kind names: the
// reader of the text kept no others, so one it did not name would read as missing.
struct Top {
    // Refers to the root held by the document inside deserialize, so a Top is only valid during
    // one read_kind call.
    const Value& value;
    // Points into one of the constexpr *_members arrays below. Pong's list is empty, so every
    // member request made through its Top fails.
    std::span<const std::string_view> names;
};

// The getters below take const auto&. Handed a Top they reach this overload and get the name
// check; handed a nested Value they reach the plain member and skip it.
Result<const Value*> member(const Top& top, std::string_view key) {
    if (std::find(top.names.begin(), top.names.end(), key) == top.names.end())
        return Error(fmt::format("\"{}\" is read, but its kind does not name it", key));
    return member(top.value, key);
}

// Names the type the value actually has, e.g. "\"lines\" is a string, not an unsigned integer".
Error wrong(std::string_view key, const Value& v, std::string_view expected) {
    return Error(fmt::format("\"{}\" is {}, not {}", key, v.kind_name(), expected));
}

Error missing(std::string_view key) { return Error(fmt::format("\"{}\" is missing", key)); }

// Each getter serves both top-level members (through a Top) and members of nested records (through
// a Value), and passes any error on through TRY.
Result<std::string> text(const auto& object, std::string_view key) {
    const Value* v = TRY(member(object, key));
    if (!v) return missing(key);
    if (!v->is_string()) return wrong(key, *v, "a string");
    return std::string(v->string());
}

Result<std::optional<std::string>> optional_text(const auto& object, std::string_view key) {
    const Value* v = TRY(member(object, key));
    // Absent and null both read as no value. Any other non-string type is an error rather than
    // being ignored.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return wrong(key, *v, "a string or null");
    return std::optional<std::string>{std::string(v->string())};
}

// max lets narrower fields share this check. u32_or_zero passes UINT32_MAX, so 4294967296 gives
// "\"lines\" is 4294967296, above 4294967295".
Result<std::uint64_t> read_u64(std::string_view key, const Value& v, std::uint64_t max) {
    if (!v.is_unsigned()) return wrong(key, v, "an unsigned integer");
    if (v.unsigned_value() > max) return Error(fmt::format("\"{}\" is {}, above {}", key, v.unsigned_value(), max));
    return v.unsigned_value();
}

Result<std::uint64_t> u64(const auto& object, std::string_view key) {
    const Value* v = TRY(member(object, key));
    if (!v) return missing(key);
    return read_u64(key, *v, UINT64_MAX);
}

Result<std::optional<std::uint64_t>> optional_u64(const auto& object, std::string_view key) {
    const Value* v = TRY(member(object, key));
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{TRY(read_u64(key, *v, UINT64_MAX))};
}

// A u32 that may be left out (then 0) but is never null.
Result<std::uint32_t> u32_or_zero(const auto& object, std::string_view key) {
    const Value* v = TRY(member(object, key));
    // Unlike optional_u64, an explicit null is not treated as absent here: it reaches read_u64 and
    // fails as not an unsigned integer.
    if (!v) return std::uint32_t{0};
    // The cast cannot drop bits, because read_u64 has already rejected anything above UINT32_MAX.
    return static_cast<std::uint32_t>(TRY(read_u64(key, *v, UINT32_MAX)));
}

Result<bool> boolean(const auto& object, std::string_view key) {
    const Value* v = TRY(member(object, key));
    if (!v) return missing(key);
    if (!v->is_bool()) return wrong(key, *v, "true or false");
    return v->boolean();
}

Result<const Value*> record(const auto& object, std::string_view key) {
    const Value* v = TRY(member(object, key));
    if (!v) return missing(key);
    if (!v->is_object()) return wrong(key, *v, "an object");
    return v;
}

// A record that may be left out or null.
Result<const Value*> optional_record(const auto& object, std::string_view key) {
    const Value* v = TRY(member(object, key));
    // A null pointer here is success, not an error, so callers can write if (const Value* e =
    // TRY(...)) and skip the record.
    if (!v || v->is_null()) return static_cast<const Value*>(nullptr);
    if (!v->is_object()) return wrong(key, *v, "an object or null");
    return v;
}

// Users and projects are both an "id" and a "name".
template <typename Named>
Result<Named> read_named(const Value& o) {
    // Named must be default-constructible and have string members id and name. Both are required.
    Named n;
    n.id = TRY(text(o, "id"));
    n.name = TRY(text(o, "name"));
    return n;
}

Result<User> read_user(const Value& o) { return read_named<User>(o); }
Result<Project> read_project(const Value& o) { return read_named<Project>(o); }

Result<std::vector<Project>> projects(const auto& object, std::string_view key) {
    const Value* v = TRY(member(object, key));
    if (!v) return missing(key);
    if (!v->is_array()) return wrong(key, *v, "an array");
    std::vector<Project> out;
    // On the first bad item, the partly filled vector is dropped and only the error is returned.
    out.reserve(v->items().size());
    for (const auto& item : v->items()) {
        if (!item.is_object()) return wrong(key, item, "an array of objects");
        // Each item's error gets "in \"projects\"" in front, e.g. "in \"projects\": \"id\" is
        // missing".
        out.push_back(TRY_CONTEXT(read_project(item), fmt::format("in \"{}\"", key)));
    }
    return out;
}

Result<Capturing> read_capturing(const Value& o) {
    Capturing c;
    c.mic = TRY(boolean(o, "mic"));
    c.system = TRY(boolean(o, "system"));
    c.screen = TRY(boolean(o, "screen"));
    return c;
}

// ok is required; problem may be absent or null.
Result<Transcribing> read_transcribing(const Value& o) {
    Transcribing t;
    t.ok = TRY(boolean(o, "ok"));
    t.problem = TRY(optional_text(o, "problem"));
    return t;
}

Result<ExternalCall> read_external(const Value& o) {
    ExternalCall e;
    // record fails first if "owner" is missing or not an object, and its message already names the
    // key. Only an error from inside the user gets the "in \"owner\"" prefix.
    e.owner = TRY_CONTEXT(read_user(*TRY(record(o, "owner"))), "in \"owner\"");
    e.app = TRY(text(o, "app"));
    e.device = TRY(text(o, "device"));
    e.capturing = TRY_CONTEXT(read_capturing(*TRY(record(o, "capturing"))), "in \"capturing\"");
    e.connected = TRY(boolean(o, "connected"));
    e.transcribing = TRY_CONTEXT(read_transcribing(*TRY(record(o, "transcribing"))), "in \"transcribing\"");
    return e;
}

// startedAt is required and endedAt may be missing or null. lines and captures become 0 when
// missing. external is read only when it is present and not null.
Result<Meeting> read_meeting(const Value& o) {
    Meeting m;
    m.id = TRY(text(o, "id"));
    m.project_id = TRY(text(o, "projectId"));
    m.title = TRY(text(o, "title"));
    m.started_at = TRY(u64(o, "startedAt"));
    m.ended_at = TRY(optional_u64(o, "endedAt"));
    m.lines = TRY(u32_or_zero(o, "lines"));
    m.captures = TRY(u32_or_zero(o, "captures"));
    if (const Value* e = TRY(optional_record(o, "external")))
        m.external = TRY_CONTEXT(read_external(*e), "in \"external\"");
    return m;
}

Result<ServerMessage> read_pair_code(const Top& o) {
    server::PairCode m;
    m.code = TRY(text(o, "code"));
    m.expires_at = TRY(u64(o, "expiresAt"));
    m.web = TRY(optional_text(o, "web"));
    return ServerMessage{std::move(m)};
}

Result<ServerMessage> read_paired(const Top& o) {
    server::Paired m;
    m.token = TRY(text(o, "token"));
    m.user = TRY_CONTEXT(read_user(*TRY(record(o, "user"))), "in \"user\"");
    m.device_id = TRY(text(o, "deviceId"));
    return ServerMessage{std::move(m)};
}

Result<ServerMessage> read_welcome(const Top& o) {
    server::Welcome m;
    m.user = TRY_CONTEXT(read_user(*TRY(record(o, "user"))), "in \"user\"");
    m.device_id = TRY(text(o, "deviceId"));
    m.projects = TRY(projects(o, "projects"));
    if (const Value* meeting = TRY(optional_record(o, "meeting")))
        m.meeting = TRY_CONTEXT(read_meeting(*meeting), "in \"meeting\"");
    m.last_project_id = TRY(optional_text(o, "lastProjectId"));
    m.web = TRY(optional_text(o, "web"));
    return ServerMessage{std::move(m)};
}

// All of these one-member kinds require their member to be a string.
Result<ServerMessage> read_denied(const Top& o) { return ServerMessage{server::Denied{TRY(text(o, "reason"))}}; }

Result<ServerMessage> read_projects(const Top& o) {
    return ServerMessage{server::Projects{TRY(projects(o, "projects"))}};
}

Result<ServerMessage> read_meeting_message(const Top& o) {
    return ServerMessage{server::Meeting{TRY_CONTEXT(read_meeting(*TRY(record(o, "meeting"))), "in \"meeting\"")}};
}

Result<ServerMessage> read_meeting_ended(const Top& o) {
    server::MeetingEnded m;
    m.meeting_id = TRY(text(o, "meetingId"));
    m.reason = TRY(text(o, "reason"));
    return ServerMessage{std::move(m)};
}

Result<ServerMessage> read_agent(const Top& o) {
    server::Agent m;
    m.meeting_id = TRY(text(o, "meetingId"));
    // kind is checked by hand because only two strings are valid. Any other string gets its own
    // message, with the value passed through text::cut before quoting; a non-string goes through
    // wrong.
    const Value* k = TRY(member(o, "kind"));
    if (!k) return missing("kind");
    if (k->is_string() && k->string() == "said")
        m.kind = AgentKind::Said;
    else if (k->is_string() && k->string() == "suggested")
        m.kind = AgentKind::Suggested;
    else if (k->is_string())
        return Error(fmt::format("\"kind\" is \"{}\", not \"said\" or \"suggested\"",
                                 text::cut(k->string(), json::quoted_characters)));
    else
        return wrong("kind", *k, "\"said\" or \"suggested\"");
    // text is read after kind, so a message that is bad in both reports only the kind.
    m.text = TRY(text(o, "text"));
    return ServerMessage{std::move(m)};
}

Result<ServerMessage> read_error(const Top& o) { return ServerMessage{server::Error{TRY(text(o, "message"))}}; }

// Every member is optional, so {"t":"web_ticket"} reads as a WebTicket with all three members
// unset.
Result<ServerMessage> read_web_ticket(const Top& o) {
    server::WebTicket m;
    m.ticket = TRY(optional_text(o, "ticket"));
    m.expires_at = TRY(optional_u64(o, "expiresAt"));
    m.reason = TRY(optional_text(o, "reason"));
    return ServerMessage{std::move(m)};
}

Result<ServerMessage> read_update(const Top& o) {
    server::Update m;
    m.version = TRY(text(o, "version"));
    m.url = TRY(text(o, "url"));
    return ServerMessage{std::move(m)};
}

Result<ServerMessage> read_pong(const Top&) { return ServerMessage{server::Pong{}}; }

// One row of the dispatch table: the kind's wire name and member list, and the reader that is
// handed a Top built from that same list.
struct KindReader {
    protocol::ServerKind kind;
    Result<ServerMessage> (*read)(const Top&);
};

// The members each kind reads from the top of its message. The reader of the text keeps only
// the members that some kind names and drops the others before "t" is known.
constexpr std::array<std::string_view, 3> pair_code_members{"code", "expiresAt", "web"};
// Each list must contain every top-level name its reader passes to member. A name the reader uses
// but the list omits fails at run time with "its kind does not name it".
constexpr std::array<std::string_view, 3> paired_members{"token", "user", "deviceId"};
constexpr std::array<std::string_view, 6> welcome_members{"user",    "deviceId",      "projects",
                                                          "meeting", "lastProjectId", "web"};
constexpr std::array<std::string_view, 1> denied_members{"reason"};
constexpr std::array<std::string_view, 1> projects_members{"projects"};
constexpr std::array<std::string_view, 1> meeting_members{"meeting"};
constexpr std::array<std::string_view, 2> meeting_ended_members{"meetingId", "reason"};
constexpr std::array<std::string_view, 3> agent_members{"meetingId", "kind", "text"};
constexpr std::array<std::string_view, 1> error_members{"message"};
constexpr std::array<std::string_view, 3> web_ticket_members{"ticket", "expiresAt", "reason"};
constexpr std::array<std::string_view, 2> update_members{"version", "url"};

// The row order here is the order server_kinds returns. read_kind takes the first row whose name
// matches.
constexpr KindReader kind_readers[] = {
    {{"pair_code", pair_code_members}, read_pair_code},
    {{"paired", paired_members}, read_paired},
    {{"welcome", welcome_members}, read_welcome},
    {{"denied", denied_members}, read_denied},
    {{"projects", projects_members}, read_projects},
    {{"meeting", meeting_members}, read_meeting_message},
    {{"meeting_ended", meeting_ended_members}, read_meeting_ended},
    {{"agent", agent_members}, read_agent},
    {{"error", error_members}, read_error},
    {{"web_ticket", web_ticket_members}, read_web_ticket},
    {{"update", update_members}, read_update},
    {{"pong", {}}, read_pong},
};

// Every kind but the one for kinds this version does not know has its reader.
static_assert(std::size(kind_readers) + 1 == std::variant_size_v<decltype(ServerMessage::v)>);

// Passed to json::parse as its filter. It keeps "t" plus the union of every kind's names, e.g.
// "reason" is kept because denied, meeting_ended and web_ticket all list it.
bool read_by_some_kind(std::string_view key) {
    if (key == "t") return true;
    return std::any_of(std::begin(kind_readers), std::end(kind_readers), [&](const KindReader& r) {
        return std::find(r.kind.members.begin(), r.kind.members.end(), key) != r.kind.members.end();
    });
}

// A "t" that matches no row is not an error: it yields server::Unknown, which the caller can
// ignore.
Result<ServerMessage> read_kind(std::string_view kind, const Value& o) {
    for (const KindReader& r : kind_readers)
        if (r.kind.name == kind) return r.read(Top{o, r.kind.members});
    return ServerMessage{server::Unknown{}};
}

}  // namespace

// Example: {"t":"paired","token":"x","deviceId":"d","user":{"name":"n"}} fails inside read_user
// and comes out as "in a \"paired\" message: in \"user\": \"id\" is missing".
Result<ServerMessage> ServerMessage::deserialize(std::string_view text) {
    const json::Document document = TRY(json::parse(text, read_by_some_kind));
    const Value& root = document.root();
    if (!root.is_object()) return tarvex::Error(fmt::format("the message is {}, not an object", root.kind_name()));
    // "t" is read with the plain member because no kind is known yet. A repeated "t" is still an
    // error.
    const Value* t = TRY(member(root, "t"));
    if (!t) return missing("t");
    if (!t->is_string()) return wrong("t", *t, "a string");
    return TRY_CONTEXT(read_kind(t->string(), root), fmt::format("in a \"{}\" message", t->string()));
}

// ---- writing ----

namespace {

// Indexed by the variant index of ClientMessage::v, so entry i must be the wire name of the i-th
// alternative, from PairStart as "pair_start" through Ping as "ping".
constexpr std::string_view kind_names[] = {"pair_start", "hello",   "meeting_start", "meeting_resume", "meeting_end",
                                           "capturing",  "capture", "web_ticket",    "ping"};

// A member "key":"text" where the text is given.
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    if (value) w.key(key).string(*value);
}

}  // namespace

std::string_view ClientMessage::kind() const { return kind_names[v.index()]; }

Result<std::string> ClientMessage::to_json() const {
    json::Writer w;
    // Only Capture reserves space, because its data string makes up most of the text; the 80 extra
    // bytes are headroom for everything else.
    if (const auto* c = get<Capture>()) w.reserve(c->data.size() + c->media_type.size() + 80);
    w.begin_object();
    w.key("t").string(kind());
    // MeetingEnd, WebTicket and Ping match no branch and are written as just {"t":...}.
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, PairStart>) {
                protocol::write_device(w, m.device);
            } else if constexpr (std::is_same_v<T, Hello>) {
                w.key("token").string(m.token);
                protocol::write_device(w, m.device);
            } else if constexpr (std::is_same_v<T, MeetingStart>) {
                w.key("projectId").string(m.project_id);
                w.key("app").string(m.app);
                optional_text(w, "title", m.title);
                optional_text(w, "lang", m.lang);
            } else if constexpr (std::is_same_v<T, MeetingResume>) {
                w.key("meetingId").string(m.meeting_id);
            } else if constexpr (std::is_same_v<T, Capturing>) {
                w.key("mic").boolean(m.mic);
                w.key("system").boolean(m.system);
                w.key("screen").boolean(m.screen);
            } else if constexpr (std::is_same_v<T, Capture>) {
                w.key("mediaType").string(m.media_type);
                w.key("data").string(m.data);
                w.key("width").number(std::uint64_t{m.width});
                w.key("height").number(std::uint64_t{m.height});
            }
        },
        v);
    w.end_object();
    // The writer's state is checked once, after the object closes. Invalid text in any member,
    // including those written by write_device, turns the whole message into this error and no
    // partial text is returned.
    if (!w.ok()) return Error("a text is not valid UTF-8");
    return std::move(w).finish();
}

namespace protocol {

std::span<const ServerKind> server_kinds() {
    // Built once, on the first call, by copying each row's kind from kind_readers in table order.
    // Initialising a function-local static is thread-safe in C++11 and later.
    static const std::array<ServerKind, std::size(kind_readers)> kinds = [] {
        std::array<ServerKind, std::size(kind_readers)> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = kind_readers[i].kind;
        return out;
    }();
    return kinds;
}

void write_device(json::Writer& w, const Device& device) {
    // An object must already be open on w, because this writes a key before its value.
    w.key("device").begin_object();
    w.key("name").string(device.name);
    w.key("os").string(device.os);
    w.key("version").string(device.version);
    w.end_object();
}

std::vector<std::uint8_t> audio_frame(std::uint8_t source, std::span<const std::int16_t> samples) {
    // Exactly 1 + 2n bytes, e.g. three samples give a 7-byte frame.
    std::vector<std::uint8_t> frame(1 + 2 * samples.size());
    frame[0] = source;
    std::uint8_t* p = frame.data() + 1;
    // Little-endian is how the samples lie in memory here already.
    if constexpr (std::endian::native == std::endian::little) {
        // The empty check keeps memcpy from being given samples.data() when there are no samples.
        if (!samples.empty()) std::memcpy(p, samples.data(), samples.size_bytes());
        return frame;
    }
    // Big-endian path: each sample is written low byte first, e.g. source 1 with samples {1, -2}
    // gives {1, 0x01, 0x00, 0xFE, 0xFF}.
    for (const std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        *p++ = static_cast<std::uint8_t>(u & 0xFF);
        *p++ = static_cast<std::uint8_t>(u >> 8);
    }
    return frame;
}

}  // namespace protocol
}  // namespace tarvex
