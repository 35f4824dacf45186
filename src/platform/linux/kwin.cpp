/*
 * Lists KDE Plasma's windows by having KWin run a script that reports back over the session bus.
 * windows checks that KWin owns its bus name, registers a one-method object on its own main
 * context, writes the script to a private file, has KWin load and run it, and then turns the main
 * context until on_report stores a report carrying the expected token. windows_of_report then
 * parses that JSON into native Window records and counts what it drops in cuts. Every bus call
 * shares one deadline. Unloading, file removal, unregistering and draining the context run on
 * every path that registered the object.
 */
#include "linux/kwin.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log.hpp"

namespace tarvex::platform::linux::kwin {

namespace {

using Clock = std::chrono::steady_clock;

// The destination of every call below, and the name whose owner is checked before anything is
// registered.
constexpr const char* kwin_name = "org.kde.KWin";
constexpr const char* report_path = "/app/corvale/Desktop/KWinWindows";
constexpr const char* report_interface = "app.corvale.Desktop.KWinWindows";
// The interface name and the two string arguments must match report_interface and the "(&s&s)"
// that on_report reads.
constexpr const char* report_xml =
    "<node><interface name='app.corvale.Desktop.KWinWindows'><method name='Windows'>"
    "<arg type='s' name='token' direction='in'/><arg type='s' name='windows' direction='in'/>"
    "</method></interface></node>";

// Rounds up, so 0.4 ms left gives 1 rather than 0. Clamps to 0..60000, so a passed deadline gives
// 0 and five minutes gives 60000, which keeps the int cast in range.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// text() is used after a failed call; "no answer" covers a failure that set no GError.
struct GError_ {
    GError* e = nullptr;
    ~GError_() {
        if (e) g_error_free(e);
    }
    std::string text() const { return e ? e->message : "no answer"; }
};

// A call to KWin that waits no longer than the deadline.
Variant call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
             const GVariantType* reply, Clock::time_point deadline, GError_& error) {
    const int left = ms_left(deadline);
    // With no time left the call is never made. Sinking and unreffing frees the floating args that
    // g_dbus_connection_call_sync would otherwise have consumed.
    if (left <= 0) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        error.e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no time was left");
        return nullptr;
    }
    // NO_AUTO_START keeps the bus from launching KWin just for this call.
    return Variant(g_dbus_connection_call_sync(bus, kwin_name, path, interface, method, args, reply,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, left, nullptr, &error.e));
}

// What the script's call brings.
struct Report {
    // json holds only the first report whose token matches; later reports are ignored.
    std::string token;
    std::optional<std::string> json;
};

void on_report(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto* report = static_cast<Report*>(data);
    if (std::strcmp(method, "Windows") == 0) {
        const gchar* token = nullptr;
        const gchar* json = nullptr;
        g_variant_get(args, "(&s&s)", &token, &json);
        // strnlen copies at most max_tree_bytes + 1 bytes, so an oversized report is cut but still
        // shows as longer than the bound.
        if (report->token == token && !report->json) report->json = std::string(json, ::strnlen(json, wayland::max_tree_bytes + 1));
    }
    // Every call gets an empty reply, including ones with another method name or a wrong token.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable report_vtable = {on_report, nullptr, nullptr, {}};

std::string random_token() {
    std::random_device random;
    // Two random_device draws, each printed as at least eight hex digits, make the token the
    // script must echo.
    return fmt::format("{:08x}{:08x}", random(), random());
}

// The listing's own main context on this thread, for the report's call to come to.
class OwnContext {
public:
    // Pushing it as the thread default before the object is registered makes the report's calls
    // dispatch on this context. The destructor pops it before freeing it.
    OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~OwnContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
    GMainContext* get() const { return context_; }

private:
    GMainContext* context_;
};

}  // namespace

// Each string is embedded as a JSON-encoded literal, so quotes in it stay valid JavaScript.
// Doubled braces are fmt's escape for literal ones. The script caps the window count, the caption
// length and resourceClass at 256 characters.
std::string script(std::string_view bus_name, std::string_view path, std::string_view token) {
    // ES5 only: KWin 5's script engine takes nothing newer. KWin 5.27 gives scripts no way to
    // tell a Wayland window from an XWayland one (waylandClient and x11Client are undefined
    // there), so XWayland's windows come too: the X server lists them as well, with the same
    // title and process.
    return fmt::format(R"js((function () {{
    var all = typeof workspace.windowList === "function" ? workspace.windowList() : workspace.clientList();
    var out = [];
    for (var i = 0; i < all.length && out.length < {max}; ++i) {{
        var w = all[i];
        if (!(w.normalWindow || w.dialog)) continue;
        var g = w.frameGeometry;
        out.push({{caption: String(w.caption).substring(0, {title}), pid: w.pid,
                  resourceClass: String(w.resourceClass).substring(0, 256), minimized: !!w.minimized,
                  width: g ? g.width : 0, height: g ? g.height : 0}});
    }}
    callDBus({name}, {path}, {interface}, "Windows", {token}, JSON.stringify(out));
}})();
)js",
                       fmt::arg("max", wayland::max_windows), fmt::arg("title", wayland::max_title_bytes),
                       fmt::arg("name", nlohmann::json(bus_name).dump()), fmt::arg("path", nlohmann::json(path).dump()),
                       fmt::arg("interface", nlohmann::json(report_interface).dump()),
                       fmt::arg("token", nlohmann::json(token).dump()));
}

Result<std::vector<Window>> windows_of_report(std::string_view report, wayland::Cuts& cuts) {
    // The third argument turns a parse error into a discarded value instead of an exception.
    const nlohmann::json list = nlohmann::json::parse(report, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return Error("KWin's report is not a JSON list");
    std::vector<Window> out;
    for (const nlohmann::json& item : list) {
        if (!item.is_object()) continue;
        // Windows past max_windows are counted in cuts.windows rather than kept.
        if (out.size() >= wayland::max_windows) {
            ++cuts.windows;
            continue;
        }
        Window w;
        w.native = true;
        const auto pid = item.find("pid");
        // A pid that is negative, fractional or wider than 32 bits leaves owner_pid at 0.
        // owned_by_app_id can then assign it from app_id.
        if (pid != item.end() && pid->is_number_unsigned() && pid->get<std::uint64_t>() <= 0xffffffffu)
            w.owner_pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
        if (const auto caption = item.find("caption"); caption != item.end() && caption->is_string())
            w.title = wayland::bounded_title(caption->get_ref<const std::string&>(), cuts);
        if (const auto id = item.find("resourceClass"); id != item.end() && id->is_string())
            w.app_id = id->get<std::string>().substr(0, 256);
        const auto minimized = item.find("minimized");
        // A window counts as on screen unless "minimized" is exactly true.
        w.on_screen = !(minimized != item.end() && minimized->is_boolean() && minimized->get<bool>());
        const auto size = [&](const char* key) {
            const auto it = item.find(key);
            // A missing, non-numeric or negative size becomes 0. Both being 0 makes windows_of
            // treat the native window as unsized.
            return it != item.end() && it->is_number() ? std::max(0.0, it->get<double>()) : 0.0;
        };
        w.width = size("width");
        w.height = size("height");
        out.push_back(std::move(w));
    }
    return out;
}

std::optional<Result<std::vector<Window>>> windows(Clock::time_point deadline, wayland::Cuts& cuts) {
    GError_ error;
    std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.e));
    // No session bus, like KWin's name having no owner below, yields nothing rather than an error.
    if (!bus) return std::nullopt;
    {
        GError_ asked;
        const Variant owned(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", kwin_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, std::max(1, ms_left(deadline)),
            nullptr, &asked.e));
        gboolean has = FALSE;
        if (owned) g_variant_get(owned.get(), "(b)", &has);
        if (!has) return std::nullopt;
    }

    // Declared before the registration so that registration picks up this context, and destroyed
    // after the cleanup at the end.
    OwnContext context;
    Report report{random_token(), std::nullopt};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(report_xml, nullptr);
    const guint registered = g_dbus_connection_register_object(bus.get(), report_path, node->interfaces[0], &report_vtable,
                                                               &report, nullptr, &error.e);
    g_dbus_node_info_unref(node);
    if (registered == 0) return Error(fmt::format("the report's object cannot be made ({})", error.text()));

    // The script as a file of this user's own, for KWin to read.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The pid in the plugin name keeps two processes from sharing a file or a script name.
    const std::filesystem::path dir = runtime && *runtime ? runtime : std::filesystem::temp_directory_path();
    const std::string plugin = fmt::format("tarvex-desktop-windows-{}", ::getpid());
    const std::filesystem::path file = dir / (plugin + ".js");
    const std::string text = script(g_dbus_connection_get_unique_name(bus.get()), report_path, report.token);
    // Stays the outcome when the wait below ends without a report.
    Result<std::vector<Window>> outcome = Error("KWin did not report its windows in time");
    // O_NOFOLLOW makes the open fail if the path is a symbolic link. Mode 0600 gives the file to
    // this user only.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        outcome = Error(fmt::format("the script cannot be written to {} ({})", file.string(), std::strerror(errno)));
    } else {
        // A script of this name left loaded by an earlier listing would make the load fail.
        GError_ ignored, loading;
        // Its result is ignored: the script is usually not loaded.
        call(bus.get(), "/Scripting", "org.kde.kwin.Scripting", "unloadScript", g_variant_new("(s)", plugin.c_str()),
             nullptr, deadline, ignored);
        const Variant loaded = call(bus.get(), "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                    g_variant_new("(ss)", file.c_str(), plugin.c_str()), G_VARIANT_TYPE("(i)"), deadline,
                                    loading);
        gint32 id = -1;
        if (loaded) g_variant_get(loaded.get(), "(i)", &id);
        // -1 stays when the call failed, and KWin answers a negative id when it refuses.
        if (id < 0) {
            outcome = Error(fmt::format("KWin would not load the script ({})", loaded ? "it refused" : loading.text()));
        } else {
            // Plasma 6 keeps a script's object under /Scripting, KWin 5 at the top.
            GError_ run6, run5;
            const std::string path6 = fmt::format("/Scripting/Script{}", id), path5 = fmt::format("/{}", id);
            // Plasma 6's path is tried first; when both fail, only KWin 5's error is reported.
            if (!call(bus.get(), path6.c_str(), "org.kde.kwin.Script", "run", nullptr, nullptr, deadline, run6) &&
                !call(bus.get(), path5.c_str(), "org.kde.kwin.Script", "run", nullptr, nullptr, deadline, run5)) {
                outcome = Error(fmt::format("KWin would not run the script ({})", run5.text()));
            } else {
                // The loop ends on a stored report or on the deadline, whichever comes first.
                while (!report.json && ms_left(deadline) > 0) {
                    // Woken at least every 50 ms to look at the deadline.
                    GSource* tick = g_timeout_source_new(50);
                    // The timer does nothing itself; it only ensures the blocking iteration
                    // returns within 50 ms.
                    g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
                    g_source_attach(tick, context.get());
                    g_main_context_iteration(context.get(), TRUE);
                    // Destroyed in case the report woke the iteration before the timer fired.
                    g_source_destroy(tick);
                    g_source_unref(tick);
                }
                // A malformed report replaces the timeout error with the parse error.
                if (report.json) outcome = windows_of_report(*report.json, cuts);
            }
            GError_ unloading;
            // The unload gets at least 200 ms even when the listing's deadline has passed, so the
            // script is not left loaded in KWin.
            call(bus.get(), "/Scripting", "org.kde.kwin.Scripting", "unloadScript", g_variant_new("(s)", plugin.c_str()),
                 nullptr, std::max(deadline, Clock::now() + std::chrono::milliseconds(200)), unloading);
        }
    }
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    // Unregistered before the context is drained, so a late report finds no object.
    g_dbus_connection_unregister_object(bus.get(), registered);
    // What the bus still holds for this context (the report's call, late) goes with it.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    // Returned only after cleanup, so no path leaves the file or the bus object behind.
    return outcome;
}

}  // namespace tarvex::platform::linux::kwin
