/*
 * Builds the tray menu from State. menu() picks one of four layouts by whether an account, a token
 * and a pairing exist. status_of supplies the first line, the tooltip and the icon. Helper
 * builders then append the listen, project, language, microphone and account entries. Item::eq
 * compares entries in full, while same_items lets text lines differ in label, so a status or timer
 * change keeps the native menu.
 */
#include "menu.hpp"
#include "calls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "state.hpp"
#include "state_internal.hpp"
#include "text.hpp"

namespace tarvex {

bool Item::eq(const Item& a, const Item& b) {
    if (a.v.index() != b.v.index()) return false;
    return std::visit(
        [&b](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            // The index check above guarantees b holds the same alternative as a, so this get
            // cannot throw.
            const T& y = std::get<T>(b.v);
            if constexpr (std::is_same_v<T, Separator>) {
                return true;
            } else if constexpr (std::is_same_v<T, Text>) {
                return x.label == y.label;
            } else if constexpr (std::is_same_v<T, Action>) {
                return x.enabled == y.enabled && x.command == y.command && x.label == y.label;
            } else if constexpr (std::is_same_v<T, Check>) {
                return x.enabled == y.enabled && x.checked == y.checked && x.command == y.command &&
                       x.label == y.label;
            } else {
                // std::equal with four iterators also fails when the children differ in count, and
                // it recurses through eq for nested submenus.
                return x.enabled == y.enabled && x.label == y.label &&
                       std::equal(x.items.begin(), x.items.end(), y.items.begin(), y.items.end(), &Item::eq);
            }
        },
        a.v);
}

std::vector<std::string_view> Menu::texts() const {
    std::vector<std::string_view> out;
    for (const Item& item : items)
        if (const auto* t = item.get<Item::Text>()) out.emplace_back(t->label);
    return out;
}

namespace menu {
namespace {

using Cmd = tarvex::Command;

struct Status {
    std::string text;
    IconState icon;
};

std::string elapsed_text(std::uint64_t ms) {
    // Under an hour the time reads minutes:seconds, so 125000 ms gives "2:05". From an hour on,
    // hours lead, so 3725000 ms gives "1:02:05".
    if (ms < 3'600'000) return fmt::format("{}:{:02}", ms / 60'000, ms / 1'000 % 60);
    return fmt::format("{}:{:02}:{:02}", ms / 3'600'000, ms / 60'000 % 60, ms / 1'000 % 60);
}

// The order of checks sets priority. A listening session outranks the connection state, a token's
// connection outranks pairing, and with none of these the line reads not connected.
Status status_of(const State& s, std::uint64_t now) {
    if (const auto& l = s.listening) {
        // The app comes from the attached call when there is one, otherwise from the session
        // itself. An app that calls::label does not know reads "a call".
        const std::string_view app = l->call ? std::string_view(l->call->app) : std::string_view(l->app);
        std::string_view name = app == "system" ? std::string_view("this computer")
                                                : calls::label(app).value_or("a call");
        std::string text = fmt::format("Listening to {}: {}", name, elapsed_text(sat_sub(now, l->started_at)));
        // Only one suffix is added, and being offline outranks the transcription warning.
        if (s.connection != Connection::Ready)
            text += " (offline, reconnecting)";
        else if (l->meeting && l->meeting->external && !l->meeting->external->transcribing.ok)
            text += " (transcription is not working)";
        return {std::move(text), IconState::Listening};
    }
    if (s.token) {
        // Closed and Open both show the offline icon; only Ready goes on to the certificate and
        // call checks.
        switch (s.connection) {
        case Connection::Closed:
            return {"Offline: reconnecting to Corvale\u2026", IconState::Offline};
        case Connection::Open:
            return {"Connecting to Corvale\u2026", IconState::Offline};
        case Connection::Ready:
            break;
        }
        // The certificate warning shows only while no call is detected; a detected call takes the
        // line instead.
        if (s.calls.empty() && s.web_app_uncertified)
            return {fmt::format("Corvale cannot be shown: the certificate of {} could not be checked",
                                state_internal::shown(*s.web_app_uncertified)),
                    IconState::Ready};
        if (s.calls.empty()) return {"Ready", IconState::Ready};
        // This names the first call in paired order, so a non-browser call is named ahead of a
        // browser one.
        return {state::call_detected(paired(s.calls).front()->app), IconState::CallDetected};
    }
    if (s.pairing) {
        if (s.pairing->code)
            return {fmt::format("Waiting for approval in the browser: {}", *s.pairing->code), IconState::Offline};
        return {"Getting a code from Corvale\u2026", IconState::Offline};
    }
    return {"Not connected to Corvale", IconState::Offline};
}

std::string capture_line(const Listening& l) {
    std::vector<std::string_view> parts;
    if (l.mic) parts.emplace_back("your microphone");
    if (l.audio) parts.emplace_back(l.app == "system" ? "the computer's audio" : "the call's audio");
    if (l.screen) parts.emplace_back("the call's window");
    // With no source active yet, nothing is being captured, so the line reads as starting.
    if (parts.empty()) return "Starting\u2026";
    std::string out = "Capturing ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The last part is joined with " and " and earlier ones with ", ": with all three sources
        // the line reads "a, b and c".
        if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
        out += parts[i];
    }
    return out;
}

void update_entries(const State& s, std::vector<Item>& out) {
    if (!s.update) return;
    out.push_back(Item::separator());
    out.push_back(Item::action(fmt::format("Download Corvale {}\u2026", s.update->version), Cmd{Cmd::Update{}}));
}

// While listening, only Stop is offered. Otherwise the listen entries are enabled only once a
// project is chosen or listed.
void listen_entries(const State& s, std::vector<Item>& out) {
    if (s.listening) {
        out.push_back(Item::action("Stop listening", Cmd{Cmd::Stop{}}));
        return;
    }
    // Without a project there is nowhere to put the meeting; the project list comes with the
    // welcome, so an empty one means the choice is not possible yet.
    const bool possible = s.project.has_value() || !s.projects.empty();
    if (s.calls.empty()) {
        // With no detected call the entry stays in place but disabled, carrying pid 0.
        out.push_back(Item::action("Listen to this call", Cmd{Cmd::Listen{0}}, false));
    } else {
        // There is one entry per call in paired order, each carrying its call's pid. Calls without
        // a known label get identical labels.
        for (const DetectedCall* call : paired(s.calls)) {
            auto label = calls::label(call->app);
            out.push_back(Item::action(label ? fmt::format("Listen to this call ({})", *label)
                                             : std::string("Listen to this call"),
                                       Cmd{Cmd::Listen{call->pid}}, possible));
        }
    }
    out.push_back(Item::action("Listen without a call app (whole computer)", Cmd{Cmd::ListenSystem{}}, possible));
}

// Worked example with max_projects at 100: with 150 projects and the chosen one at index 120,
// shown is 100, later points at 120 and first is 99. That lists 0 to 98 and then 120, keeping 100
// entries. If the chosen one is at 50, later is end and first is 100.
Item project_menu(const State& s) {
    // A menu of thousands of entries can neither be read nor built in time; the window lists
    // them all. The chosen project always stays, in the last place when it lies further down.
    const auto chosen = [&](const Project& p) { return s.project && *s.project == p.id; };
    const std::size_t shown = std::min(s.projects.size(), menu::max_projects);
    const bool chosen_shown = std::any_of(s.projects.begin(), s.projects.begin() + static_cast<std::ptrdiff_t>(shown), chosen);
    const auto later = chosen_shown ? s.projects.end() : std::find_if(s.projects.begin() + static_cast<std::ptrdiff_t>(shown), s.projects.end(), chosen);
    const std::size_t first = later == s.projects.end() ? shown : shown - 1;
    std::vector<Item> items;
    items.reserve(shown);
    const auto add = [&](const Project& p) {
        items.push_back(Item::check(state_internal::shown(p.name), Cmd{Cmd::Project{p.id}}, chosen(p)));
    };
    for (std::size_t i = 0; i < first; ++i) add(s.projects[i]);
    if (later != s.projects.end()) add(*later);
    std::string label = s.project ? "Project: " + s.project_name(*s.project) : std::string("Project");
    // The submenu is disabled while no project is known.
    return Item::submenu(std::move(label), std::move(items), !s.projects.empty());
}

Item language_menu(const State& s) {
    struct Language {
        std::string_view name, code;
    };
    static constexpr Language languages[] = {
        {"Espa\u00F1ol", "es"},
        {"English", "en"},
        {"Portugu\u00EAs", "pt"},
    };
    // The base is the part before the first '-', lower-cased, so "pt-BR" gives "pt". With no dash,
    // find yields npos and substr keeps the whole string. A setting matching none of the three
    // shows as stored, with nothing checked.
    const std::string base = text::ascii_lower(std::string_view(s.settings.lang).substr(0, s.settings.lang.find('-')));
    std::string_view shown = s.settings.lang;
    std::vector<Item> items;
    for (const Language& lang : languages) {
        const bool chosen = lang.code == base;
        if (chosen) shown = lang.name;
        items.push_back(Item::check(std::string(lang.name), Cmd{Cmd::Lang{std::string(lang.code)}}, chosen));
    }
    return Item::submenu(fmt::format("Language: {}", shown), std::move(items));
}

Item microphone_menu(const State& s) {
    std::vector<Item> items;
    // "System default" is checked exactly when no microphone is set, and it sends Mic with no
    // name.
    items.push_back(Item::check("System default", Cmd{Cmd::Mic{}}, !s.settings.mic));
    for (const std::string& name : s.microphones)
        items.push_back(Item::check(name, Cmd{Cmd::Mic{name}}, s.settings.mic && *s.settings.mic == name));
    // The chosen microphone stays visible, and chosen, while it is unplugged.
    if (s.settings.mic && std::find(s.microphones.begin(), s.microphones.end(), *s.settings.mic) == s.microphones.end())
        items.push_back(Item::check(fmt::format("{} (not connected)", *s.settings.mic), Cmd{Cmd::Mic{*s.settings.mic}}, true));
    return Item::submenu(fmt::format("Microphone: {}", s.settings.mic ? std::string_view(*s.settings.mic) : "System default"),
                         std::move(items));
}

Item account_menu(const State& s, const std::string& current) {
    std::vector<Item> items;
    // Each name equal to current is checked, so the current account is marked wherever it sits in
    // the list.
    for (const std::string& name : s.accounts)
        items.push_back(Item::check(name, Cmd{Cmd::Account{name}}, name == current));
    items.push_back(Item::separator());
    items.push_back(Item::action("Add another account\u2026", Cmd{Cmd::AddAccount{}}));
    return Item::submenu(fmt::format("Account: {}", current), std::move(items));
}

}  // namespace

// The pointers point into calls and stay valid only while that vector is not changed or destroyed.
// stable_partition keeps order within each group, so [browser, x, browser, y] comes out as x, y,
// then the two browsers in their first order.
std::vector<const DetectedCall*> paired(const std::vector<DetectedCall>& calls) {
    std::vector<const DetectedCall*> out;
    out.reserve(calls.size());
    for (const DetectedCall& c : calls) out.push_back(&c);
    std::stable_partition(out.begin(), out.end(), [](const DetectedCall* c) { return c->app != "browser"; });
    return out;
}

bool same_items(const std::vector<Item>& a, const std::vector<Item>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Two text lines at the same place match whatever their labels, so the timer ticking does
        // not force a rebuild.
        if (a[i].is<Item::Text>() && b[i].is<Item::Text>()) continue;
        const auto* x = a[i].get<Item::Submenu>();
        const auto* y = b[i].get<Item::Submenu>();
        if (x && y) {
            // Submenus are compared by label and flag, and their children go through same_items
            // again rather than eq.
            if (x->label != y->label || x->enabled != y->enabled || !same_items(x->items, y->items)) return false;
            continue;
        }
        // Every other pair, including a text line facing a non-text, must be fully equal.
        if (!Item::eq(a[i], b[i])) return false;
    }
    return true;
}

Menu menu(const State& s, std::uint64_t now) {
    Menu m;
    // Without an account, only connect and quit are offered, and status_of is not consulted.
    if (!s.account) {
        m.tooltip = "Corvale: not connected";
        m.items.push_back(Item::text("Not connected to a Corvale"));
        m.items.push_back(Item::separator());
        m.items.push_back(Item::action("Connect to a Corvale\u2026", Cmd{Cmd::AddAccount{}}));
        m.items.push_back(Item::action("Quit", Cmd{Cmd::Quit{}}));
        m.icon = IconState::Offline;
        return m;
    }

    Status status = status_of(s, now);
    m.tooltip = "Corvale: " + status.text;
    m.icon = status.icon;
    auto& items = m.items;
    items.push_back(Item::text(std::move(status.text)));

    // While pairing without a token, the approval page entry is enabled only once a code has
    // arrived.
    if (!s.token && s.pairing) {
        items.push_back(Item::action("Open the approval page", Cmd{Cmd::PairPage{}}, s.pairing->code.has_value()));
        items.push_back(Item::action("Cancel", Cmd{Cmd::Cancel{}}));
        items.push_back(Item::separator());
        items.push_back(Item::action("Quit", Cmd{Cmd::Quit{}}));
        return m;
    }
    if (!s.token) {
        update_entries(s, items);
        items.push_back(Item::separator());
        items.push_back(Item::action("Connect to Corvale\u2026", Cmd{Cmd::Pair{}}));
        // Dereferencing the account here relies on the early return above, which guarantees
        // s.account holds a value.
        items.push_back(account_menu(s, *s.account));
        items.push_back(Item::action("Quit", Cmd{Cmd::Quit{}}));
        return m;
    }

    // While listening, the capture line follows the status line, so texts() yields two lines.
    if (s.listening) items.push_back(Item::text(capture_line(*s.listening)));
    update_entries(s, items);
    items.push_back(Item::separator());
    listen_entries(s, items);
    items.push_back(Item::separator());
    items.push_back(project_menu(s));
    items.push_back(language_menu(s));
    items.push_back(microphone_menu(s));
    items.push_back(Item::check("Capture the call's screen", Cmd{Cmd::Screen{}}, s.settings.screen));
    items.push_back(Item::check("Start listening when a call is detected", Cmd{Cmd::Auto{}}, s.settings.auto_listen));
    items.push_back(Item::separator());
    items.push_back(Item::action("Open Corvale", Cmd{Cmd::Open{}}));
    items.push_back(account_menu(s, *s.account));
    items.push_back(s.user ? Item::action(fmt::format("Signed in as {}: Disconnect", s.user->name), Cmd{Cmd::SignOut{}})
                           : Item::action("Disconnect this computer from Corvale", Cmd{Cmd::SignOut{}}));
    items.push_back(Item::action("Quit", Cmd{Cmd::Quit{}}));
    return m;
}

}  // namespace menu
}  // namespace tarvex
