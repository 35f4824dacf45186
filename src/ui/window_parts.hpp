// The main window's handlers, apart from WebKit: what the "corvale" scheme answers, what a page
// message does, where a download goes. The WebKit glue in main_window.cpp only carries requests in
// and answers out, so everything here can be driven by tests without a display.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloads.hpp"
#include "events.hpp"
#include "main_window.hpp"

namespace tarvex::ui::window_parts {

inline constexpr std::string_view base = "corvale://localhost/";

// The window's status: written by the window only, read by the views' handlers. The lock is
// held only while a status is copied in or out.
struct Shared {
    std::mutex lock;
    Status status;
};
using SharedStatus = std::shared_ptr<Shared>;

Status copy_of(Shared& shared);
// The web app's address, empty when the status has none.
std::string app_of(Shared& shared);

// The first `n` characters (scalar values) of `text`, with "…" when something was cut.
std::string clip(std::string_view text, std::size_t n);

// Where the handlers send what they cannot do themselves (see CorvaleWindow::Outlets).
using EventSender = std::function<bool(Event)>;
using Notifier = std::function<void(std::string title, std::string body)>;
using Opener = std::function<void(std::string address)>;

// Sends an event to the app loop; a closed queue drops it with a warning.
void command(const EventSender& events, Event event);

// Opens a web or mail address in the default browser through `launch`, or through the app's
// opener when none is given; anything else is only logged.
void open_outside(std::string_view address, const Opener& launch = {});

// ---- the "corvale" scheme ----

// An answer to a request of the scheme: either HTML or a slice of the film, never both.
struct Answer {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string html;
    std::span<const std::uint8_t> film;

    std::span<const std::uint8_t> body() const {
        if (!film.empty() || html.empty()) return film;
        return {reinterpret_cast<const std::uint8_t*>(html.data()), html.size()};
    }
};

// The splash film's bytes, held in the program.
std::span<const std::uint8_t> film_bytes();

// The path of an address of the scheme, without query or fragment; "/" when empty.
std::string_view path_of(std::string_view uri);

// The film's answer for a request with this "range" header (or none).
Answer film(std::optional<std::string_view> range);

// The answer to any request of the scheme.
Answer serve(std::string_view uri, std::optional<std::string_view> range, Shared& shared);

// ---- page messages and page loads ----

// The page-message handler of one view. The rail's has no way to post SplashDone.
class Messages {
public:
    using Clock = std::chrono::steady_clock;

    Messages(SharedStatus shared, std::function<bool()> splash_done, EventSender events, Notifier notify,
             Opener open);

    // A message `body` from the page whose committed address is `page`.
    void received(std::string_view page, std::string_view body, Clock::time_point now);

private:
    SharedStatus shared_;
    std::function<bool()> splash_done_;
    EventSender events_;
    Notifier notify_;
    Opener open_;
    std::optional<Clock::time_point> last_notice_;
};

// Where a navigation of the main view goes. WebKit says which frame a navigation is for only
// with its answer: another site's web address is let go and judged there, so that a frame of
// another site inside the web app navigates in place (its forms posted) while the main frame's
// page goes to the browser. An address that no frame can load (mail, other schemes) goes at once.
enum class Route {
    Stay,     // the web app, the local pages, and about:, blob: and data: addresses
    Outside,  // not for the view: opened in the browser when it may be, while the view stays
    Later,    // another site, judged at its answer
};
Route route(std::string_view address, std::string_view app);

// Whether `address` is a blank page (about:, but not a frame's own srcdoc), which WebKit loads
// without an answer to decide on.
bool blank(std::string_view address);

// Whether the rail may go to `address`: only the local pages, the base compared exactly.
bool rail_navigation(std::string_view address);

// Whether the main view's page at `page` gets the microphone and camera without a prompt: only
// the web app's pages and the local pages do.
bool grants_media(std::string_view page, std::string_view app);

// ---- downloads ----

// The candidate folders of a download, as the system gives them.
struct Folders {
    std::optional<std::string> downloads;
    std::optional<std::string> home;
    std::string temp;
};
// The folders from the user's configured Downloads folder (none when not configured), the home
// and the temporary folder: without a configured one, the usual "Downloads" in the home.
Folders folders_of(std::optional<std::string> configured, std::optional<std::string> home, std::string temp);
Folders system_folders();

// Whether a download that the web view calls done is whole: it is not when the server stated
// its length, sent it as it is (no content coding that changes its size) and sent fewer bytes.
bool whole(std::uint64_t received, std::optional<std::uint64_t> stated, std::string_view coding);

// The folder a download goes to: Downloads, else the proposed destination's folder (absolute
// only), else home, else the temporary folder.
std::string folder_for(const Folders& folders, std::string_view proposed);

// The first free path for `name` in `folder`: the name itself, else "stem (n).ext".
std::string unique_path(std::string_view folder, std::string_view name,
                        const std::function<bool(const std::string&)>& taken);

// The main view's two download handlers and the downloads being written, which they share.
class Downloads {
public:
    Downloads(SharedStatus shared, Notifier notify, Opener open, std::function<Folders()> folders);

    // Who started a download, as far as the view tells (see window::Asker).
    struct Asked {
        bool gesture = false;
        PageSource asker = PageSource::Other;
        std::string page;       // the main view's page, whose downloads are counted together
        std::uint64_t now = 0;  // ms of a clock that only goes forward
    };
    // Whether the download may go ahead at all: the web app's own, or started by a click of the
    // user's, and no more than a few a minute from one page. A refusal is logged, and the first of
    // a burst told to the user.
    bool admitted(std::string_view address, const Asked& asked);

    // The destination to write to, or none to cancel the download.
    std::optional<std::string> started(std::string_view address, std::string_view proposed);
    void ended(std::string_view address, std::optional<std::string_view> path, bool ok);

    const Saving& saving() const { return saving_; }

private:
    SharedStatus shared_;
    Notifier notify_;
    Opener open_;
    std::function<Folders()> folders_;
    Saving saving_;
    Burst burst_;
};

}  // namespace tarvex::ui::window_parts
