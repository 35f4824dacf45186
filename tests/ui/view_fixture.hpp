// The real main window under the test X server, with a local web app on loopback: two ports
// of one small HTTP server are two origins, the web app's and a stranger's.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "support.hpp"
#include "main_window.hpp"
#include "window_parts.hpp"


namespace tarvex::view_test {


using namespace std::chrono_literals;

// Turns the main loop until `done` holds or the time is up.
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Wakes the loop now and then, so the condition is looked at even when nothing happens.
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    while (!(ok = done()) && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return ok;
}

// Runs a function body in the page and waits for its value (promises are awaited), as text.
// A poll of a page that may be replaced meanwhile passes `may_fail`: the call then fails quietly,
// and is given up after a few seconds, since the web view may never answer a call whose page
// went away.
inline std::optional<std::string> run(WebKitWebView* view, const std::string& body, bool may_fail = false) {
    struct Call {
        bool done = false;
        bool may_fail = false;
        std::optional<std::string> value;
    };
    auto call = std::make_shared<Call>();
    call->may_fail = may_fail;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Call>> call(static_cast<std::shared_ptr<Call>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                (*call)->value = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else if (!(*call)->may_fail) {
                ADD_FAILURE() << "the script failed: " << (error ? error->message : "?");
            }
            if (error) g_error_free(error);
            (*call)->done = true;
        },
        new std::shared_ptr<Call>(call));
    if (!pump_until([&] { return call->done; }, may_fail ? 3s : 60s)) return std::nullopt;
    return call->value;
}

inline bool loaded(WebKitWebView* view, std::string_view uri) {
    const char* now = webkit_web_view_get_uri(view);
    return now && uri == now && !webkit_web_view_is_loading(view);
}

// A request as the page server saw it.
struct Request {
    std::string method;
    std::string path;
    std::string body;
};

// The plain page that the page server answers with unless told otherwise.
inline std::string page_reply(const std::string& html) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
           std::to_string(html.size()) + "\r\n\r\n" + html;
}
inline const std::string plain_page = "<!doctype html><title>elsewhere</title><p>a page</p>";

// A small HTTP server on 127.0.0.1 on two ports (two origins). Each request is kept and answered
// with the whole reply that `reply` gives for it (the plain page without a `reply`; an empty one
// closes the connection unanswered).
class PageServer {
public:
    using Reply = std::function<std::string(const Request&)>;

    explicit PageServer(Reply reply = {}) : reply_(std::move(reply)) {
        for (auto& s : sockets_) s = testing::listen_on_loopback(16);
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
        thread_.join();
        for (int s : sockets_) ::close(s);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    std::string address(int which) const {
        return "http://127.0.0.1:" + std::to_string(testing::port_of(sockets_[which])) + "/";
    }
    std::vector<Request> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }
    bool seen(const std::string& method, const std::string& path) const {
        for (const Request& r : requests())
            if (r.method == method && r.path == path) return true;
        return false;
    }

private:
    // The request in `raw` once it is whole (headers, and a body of its Content-Length).
    static std::optional<Request> whole(const std::string& raw) {
        const std::size_t head = raw.find("\r\n\r\n");
        if (head == std::string::npos) return std::nullopt;
        Request r;
        const std::size_t space = raw.find(' ');
        r.method = raw.substr(0, space);
        r.path = raw.substr(space + 1, raw.find(' ', space + 1) - space - 1);
        std::size_t length = 0;
        std::string lower = raw.substr(0, head);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 17));
        if (raw.size() < head + 4 + length) return std::nullopt;
        r.body = raw.substr(head + 4, length);
        return r;
    }

    // One poll over the listeners and every open connection: a connection that never sends a
    // request (a browser's preconnection) must not hold up the others.
    void serve() {
        std::map<int, std::string> clients;
        for (;;) {
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {sockets_[0], POLLIN, 0}, {sockets_[1], POLLIN, 0}};
            for (const auto& [fd, request] : clients) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) break;
            for (int i = 1; i <= 2; ++i)
                if (fds[i].revents)
                    if (const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) clients[c];
            for (std::size_t i = 3; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int c = fds[i].fd;
                char buffer[4096];
                const ssize_t n = ::read(c, buffer, sizeof buffer);
                if (n > 0) clients[c].append(buffer, static_cast<std::size_t>(n));
                const std::optional<Request> request = n > 0 ? whole(clients[c]) : std::nullopt;
                if (n > 0 && !request) continue;
                if (request) {
                    {
                        std::lock_guard guard(lock_);
                        requests_.push_back(*request);
                    }
                    const std::string reply = reply_ ? reply_(*request) : page_reply(plain_page);
                    if (!reply.empty()) (void)::write(c, reply.data(), reply.size());
                }
                ::close(c);
                clients.erase(c);
            }
        }
        for (const auto& [fd, request] : clients) ::close(fd);
    }

    Reply reply_;
    int sockets_[2] = {-1, -1};
    int stop_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<Request> requests_;
};

class WindowView : public testing::Logged {
protected:
    void SetUp() override {
        testing::Logged::SetUp();
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    void make(bool show_window) {
        ui::CorvaleWindow::Outlets outlets;
        outlets.events = [this](Event e) { events.push_back(std::move(e)); return true; };
        outlets.splash_done = [this] { ++splash_done; return true; };
        outlets.notify = [this](std::string t, std::string b) { notices.emplace_back(std::move(t), std::move(b)); };
        outlets.open = [this](std::string a) { opened.push_back(std::move(a)); };
        auto made = ui::CorvaleWindow::create(show_window, dir / "webview", std::move(outlets));
        ASSERT_TRUE(made.ok());
        window = std::move(*made);
    }

    void TearDown() override {
        window.reset();
        // Let the views' last messages go before the next test.
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {}
    }

    WebKitWebView* main() { return window->main_view(); }

    testing::TempDir dir;
    std::unique_ptr<ui::CorvaleWindow> window;
    std::vector<Event> events;
    std::vector<std::string> opened;
    std::vector<std::pair<std::string, std::string>> notices;
    int splash_done = 0;
};

inline Event command_event(Command c) { return Event{Event::Command{std::move(c)}}; }

// The web app's page, told apart from any later load of it by a mark that a new page lacks.
// The page server answers a path it was given a page for with that page.
class OnTheWebApp : public WindowView {
protected:
    void page(const std::string& path, const std::string& html) { answer(path, page_reply(html)); }
    // The whole reply to a request for `path`.
    void answer(const std::string& path, const std::string& reply) {
        std::lock_guard guard(pages_lock);
        pages[path] = reply;
    }
    std::string reply(const Request& request) {
        std::lock_guard guard(pages_lock);
        const auto at = pages.find(request.path);
        return at == pages.end() ? page_reply(plain_page) : at->second;
    }
    void go(const std::string& address) {
        webkit_web_view_load_uri(main(), address.c_str());
        ASSERT_TRUE(pump_until([&] { return loaded(main(), address); }));
    }
    void open_app() {
        app = server.address(0);
        stranger = server.address(1);
        make(false);
        Status status;
        status.signed_in = true;
        status.app = app;
        window->status(status);
        ASSERT_TRUE(pump_until([&] { return loaded(main(), app); }));
        ASSERT_EQ(run(main(), "window.__mark = 'first'; return 1;"), "1");
    }
    std::string mark() { return run(main(), "return location.href + ' ' + window.__mark;").value_or("?"); }

    std::mutex pages_lock;
    std::map<std::string, std::string> pages;
    PageServer server{[this](const Request& r) { return reply(r); }};
    std::string app;
    std::string stranger;
};

// A download folder of the test's own, as the desktop's user folders name it.
class DownloadFolder {
public:
    explicit DownloadFolder(const std::filesystem::path& top)
        : folder(top / "Dl"), env_("XDG_CONFIG_HOME", (top / "config").string()) {
        testing::write_file(top / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + folder.string() + "\"\n");
        g_reload_user_special_dirs_cache();
    }
    const std::filesystem::path folder;

private:
    // Read again once the variable is back, after it.
    struct Reload {
        ~Reload() { g_reload_user_special_dirs_cache(); }
    } reload_;
    testing::ScopedEnv env_;
};

}  // namespace tarvex::view_test

namespace tarvex::view_test {

// A press and release of the first button at x, y of `widget`, as the toolkit hands the user's
// clicks to it: the page takes it for the user's own.
inline void click(GtkWidget* widget, double x, double y) {
    GdkWindow* window = gtk_widget_get_window(widget);
    ASSERT_NE(window, nullptr);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        if (type == GDK_MOTION_NOTIFY) {
            event->motion.window = GDK_WINDOW(g_object_ref(window));
            event->motion.x = x;
            event->motion.y = y;
        } else {
            event->button.window = GDK_WINDOW(g_object_ref(window));
            event->button.x = x;
            event->button.y = y;
            event->button.button = 1;
        }
        gdk_event_set_device(event, pointer);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

}  // namespace tarvex::view_test
