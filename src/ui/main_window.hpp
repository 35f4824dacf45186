// The main window: one GTK window with two WebKit views, the main view (the splash film, the web
// app, the local pages) and the accounts rail along its left edge, shown with two or more
// accounts. Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The core's side of the window (pages, scripts, origin rules); this header shares its name.
#include "window.hpp"
#include "events.hpp"
#include "result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GError GError;
typedef struct _GtkCssProvider GtkCssProvider;

namespace tarvex::ui {

namespace window_parts {
struct Shared;
class Downloads;
}  // namespace window_parts

class CorvaleWindow {
public:
    enum class Stage : std::uint8_t { Armed = 0, Playing = 1, Page = 2 };

    // Where the views' handlers send what reaches beyond the window. Each may be called only
    // on the main thread; the window keeps none of them itself.
    struct Outlets {
        // Into the app's event queue (Event::Command, Event::Ticket); false once it is closed.
        std::function<bool(Event)> events;
        // Into the interface loop: ToUi::SplashDone; false once it has ended.
        std::function<bool()> splash_done;
        // Shows a notification (notify::show).
        std::function<void(std::string title, std::string body)> notify;
        // Opens a web or mail address in the browser (only such addresses reach it); left
        // empty, the system's default browser on a thread of its own.
        std::function<void(std::string address)> open;
    };

    // Makes the window, hidden. With `show_window` the first show plays the splash film.
    // `webview_dir` is the web views' own data folder (the data folder's "webview"); without
    // one WebKit keeps its data where it would by default. Their cache goes into `cache_dir`,
    // else into the data folder's "cache". Fails with the toolkit's message.
    static Result<std::unique_ptr<CorvaleWindow>> create(bool show_window,
                                                         std::optional<std::filesystem::path> webview_dir,
                                                         Outlets outlets,
                                                         std::optional<std::filesystem::path> cache_dir = std::nullopt);
    ~CorvaleWindow();
    CorvaleWindow(const CorvaleWindow&) = delete;
    CorvaleWindow& operator=(const CorvaleWindow&) = delete;

    void show();
    // The window's close: a film that plays ends, then the views and the window are hidden.
    void hide();
    // The close button: hides the window while a tray icon can bring it back, else minimises it,
    // so that a running app always shows somewhere.
    void close();
    void close_hides(bool hides) { close_hides_ = hides; }
    void join();
    void join_error(std::string_view text);
    void splash_done();
    void status(Status status);
    void ticket(std::uint64_t id, const TicketReply& reply);
    void strayed(std::string_view address);
    void reload();
    void layout();

    Stage stage() const { return stage_; }
    bool visible() const;
    std::string title() const;
    GtkWindow* native() const { return window_; }
    WebKitWebView* main_view() const { return main_; }
    WebKitWebView* rail_view() const { return rail_; }
    bool rail_shown() const;
    bool has_account() const { return last_ && last_->account; }

private:
    CorvaleWindow() = default;

    void open_app_page(const Status& status, bool splash_mark);
    void load(WebKitWebView* view, const std::string& address);
    bool rail_wanted() const;
    void set_rail_hidden(bool hidden);
    // True when the failure is dealt with here, so WebKit shows no error page.
    bool load_failed(const std::string& address, const GError* error);
    // A load event of the main view (WebKitLoadEvent).
    void page_loaded(int event);
    // The main view could not check the certificate of the page at `address`.
    void uncertified(const std::string& address, unsigned errors);
    // The main view shows `address` now: the web app, once more, tells the app so.
    void committed(const std::string& address);

    GtkWindow* window_ = nullptr;
    WebKitWebView* main_ = nullptr;
    WebKitWebView* rail_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    unsigned long download_handler_ = 0;
    std::function<void(std::string)> open_;
    std::function<bool(Event)> events_;
    std::optional<std::string> uncertified_;  // the host told to the app, while the web app cannot show
    std::shared_ptr<window_parts::Shared> shared_;
    std::shared_ptr<window_parts::Downloads> downloads_;
    std::optional<Status> last_;
    bool joining_ = false;
    bool close_hides_ = false;
    GtkCssProvider* film_look_ = nullptr;  // the window's black for the film, while it holds
    Stage stage_ = Stage::Page;
};

}  // namespace tarvex::ui
