#include "linux/detect.hpp"

#include <algorithm>
#include <compare>
#include <unordered_set>

#include <fmt/format.h>

#include "calls.hpp"
#include "text.hpp"

namespace tarvex::platform::linux {

namespace {

// Deeper trees than this are not real; it also ends a loop in a damaged snapshot.
constexpr int max_depth = 64;

const Process* find(const Processes& processes, std::uint32_t pid) {
    const auto it = processes.find(pid);
    return it == processes.end() ? nullptr : &it->second;
}

// WebKit runs pages, media and the network in processes of its own (WebKitWebProcess,
// WebKitNetworkProcess, …); the app they serve is their parent.
bool is_webkit(std::string_view name) { return text::ascii_istarts_with(name, "webkit"); }

Recorder app_of(Recorder r, const Processes& processes) {
    if (is_webkit(r.name)) {
        const Process* p = find(processes, r.pid);
        if (!p || p->parent <= 1) return r;
        const Process* parent = find(processes, p->parent);
        if (!parent || parent->name.empty()) return r;
        return {parent->name, p->parent};
    }
    // Browsers and call apps run their renderers and audio services as children (or
    // grandchildren) of the same executable; the call belongs to the top one.
    std::uint32_t pid = r.pid;
    for (int depth = 0; depth < max_depth; ++depth) {
        const Process* p = find(processes, pid);
        if (!p || p->parent <= 1) break;
        const Process* parent = find(processes, p->parent);
        if (!parent || parent->name != r.name) break;
        pid = p->parent;
    }
    r.pid = pid;
    return r;
}

bool has_text(const std::optional<std::string>& title) { return title && !text::trim(*title).empty(); }

}  // namespace

std::vector<Recorder> recorders(const std::vector<Stream>& streams, const Processes& processes, std::uint32_t self) {
    std::vector<Recorder> out;
    std::unordered_set<std::uint32_t> seen;
    for (const Stream& s : streams) {
        if (s.monitor || s.corked || !s.pid || *s.pid == 0) continue;
        std::string name = s.binary;
        if (name.empty()) {
            if (const Process* p = find(processes, *s.pid)) name = p->name;
        }
        if (name.empty()) continue;
        Recorder r = app_of({std::move(name), *s.pid}, processes);
        // The id stays seen even when it is no call, so another helper of it is not looked at again.
        if (r.pid == self || !seen.insert(r.pid).second) continue;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::size_t> windows_of(const std::vector<Window>& windows, std::uint32_t pid) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        // Written so that a size that is not a number fails.
        const bool unsized = w.native && w.width == 0 && w.height == 0;
        if (w.owner_pid == pid && w.layer == 0 && w.on_screen && (unsized || (w.width >= 100 && w.height >= 100)))
            out.push_back(i);
    }
    const auto area = [&](std::size_t i) { return windows[i].width * windows[i].height; };
    std::stable_sort(out.begin(), out.end(),
                     [&](std::size_t a, std::size_t b) { return std::strong_order(area(a), area(b)) > 0; });
    return out;
}

std::optional<std::string> title_for(const std::string& name, const std::vector<Window>& windows, std::uint32_t pid) {
    const std::vector<std::size_t> candidates = windows_of(windows, pid);
    // A browser shows many pages, and an app's main window may be larger than its meeting's:
    // the window that shows the call tells more than the largest one.
    for (std::size_t i : candidates) {
        const auto& title = windows[i].title;
        if (has_text(title) && calls::names_call(name, *title)) return title;
    }
    for (std::size_t i : candidates)
        if (has_text(windows[i].title)) return windows[i].title;
    return std::nullopt;
}

std::vector<Call> calls_of(const std::vector<Recorder>& recorders, const std::vector<Window>& windows) {
    std::vector<Call> out;
    for (const Recorder& r : recorders) {
        std::optional<std::string> title = title_for(r.name, windows, r.pid);
        const auto key = calls::app_for(r.name, title ? std::optional<std::string_view>(*title) : std::nullopt);
        if (!key) continue;
        out.push_back(Call{std::string(*key), r.name, std::move(title), r.pid});
    }
    return out;
}

std::vector<Window> owned_by_app_id(std::vector<Window> native, const std::vector<Recorder>& recorders) {
    for (Window& w : native) {
        if (w.owner_pid != 0 || w.app_id.empty()) continue;
        const std::string_view id = w.app_id;
        const std::string_view last = id.substr(id.rfind('.') == std::string_view::npos ? 0 : id.rfind('.') + 1);
        for (const Recorder& r : recorders) {
            if (text::ascii_iequals(r.name, id) || text::ascii_iequals(r.name, last)) {
                w.owner_pid = r.pid;
                break;
            }
        }
    }
    std::erase_if(native, [](const Window& w) { return w.owner_pid == 0; });
    return native;
}

std::string no_window_text(const Call& call, bool wayland_session) {
    const std::string_view label = calls::app_label(call.app);
    if (!wayland_session) return fmt::format("{} has no window on screen to capture", label);
    const bool browser = calls::app_for(call.app_id, std::nullopt) == "browser";
    return fmt::format(
        "{}'s window cannot be captured: in a Wayland session, Linux does not let apps capture other apps' windows. "
        "{} under XWayland to have it captured",
        label,
        browser ? "Start the browser (Firefox with MOZ_ENABLE_WAYLAND=0, Chromium with --ozone-platform=x11)"
                : fmt::format("Start {}", label));
}

}  // namespace tarvex::platform::linux
