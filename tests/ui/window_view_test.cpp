// The window with real web views under the test X server: the bridge reaches the app, pages of
// other origins are refused, the film is served by ranges, downloads land under a free name.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "support.hpp"
#include "view_fixture.hpp"
#include "window_parts.hpp"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using namespace view_test;

TEST_F(WindowView, TheBridgeReachesTheApp) {
    make(false);
    ASSERT_EQ(window->stage(), ui::CorvaleWindow::Stage::Page);
    EXPECT_FALSE(window->visible());
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/"); }));
    ASSERT_TRUE(run(main(), "window.corvaleDesktop.pair(); window.corvaleDesktop.join('acme'); return 1;"));
    ASSERT_TRUE(pump_until([&] { return events.size() >= 2; }));
    EXPECT_EQ(events[0], command_event(Command{Command::Pair{}}));
    EXPECT_EQ(events[1], command_event(Command{Command::Join{"acme"}}));
    ASSERT_TRUE(run(main(), "window.corvaleDesktop.splashDone(); return 1;"));
    EXPECT_TRUE(pump_until([&] { return splash_done == 1; }));

    // The rail speaks too, but cannot end the splash.
    WebKitWebView* rail = window->rail_view();
    ASSERT_TRUE(pump_until([&] { return loaded(rail, "corvale://localhost/rail"); }));
    ASSERT_TRUE(run(rail, "window.corvaleDesktop.splashDone(); window.corvaleDesktop.addAccount(); return 1;"));
    ASSERT_TRUE(pump_until([&] { return events.size() >= 3; }));
    EXPECT_EQ(events[2], command_event(Command{Command::AddAccount{}}));
    EXPECT_EQ(splash_done, 1);

    // The page cannot reach the app's handler itself, only through window.ipc.
    EXPECT_EQ(run(main(), "return String(!!(window.webkit && window.webkit.messageHandlers && "
                          "window.webkit.messageHandlers.corvale));"),
              "false");
}


TEST_F(OnTheWebApp, APagesOwnWindowOpenAfterAnAwaitGoesToTheBrowser) {
    open_app();
    // The page's own script, long after anything the app ran in it: the click it might have
    // come from is spent by the time the fetch and the timer are awaited.
    page("/await-open", "<!doctype html><title>opens</title><script>(async () => {"
                        "  await fetch('/ping');"
                        "  await new Promise(done => setTimeout(done, 200));"
                        "  const made = window.open('" + stranger + "popup');"
                        "  document.title = made === null ? 'none made' : 'one made';"
                        "})();</script>");
    go(app + "await-open");
    ASSERT_TRUE(pump_until([&] { return !opened.empty(); }, 20s));
    EXPECT_EQ(opened, std::vector<std::string>{stranger + "popup"});
    EXPECT_TRUE(server.seen("GET", "/ping"));
    EXPECT_EQ(run(main(), "return location.href + ' ' + document.title;"), app + "await-open none made");
}

TEST_F(OnTheWebApp, AFrameOfAnotherSiteNavigatesAndPostsInPlace) {
    open_app();
    // The frame's own page follows its link, and the next one posts its form, as a user would.
    page("/frame", "<!doctype html><a id=next href='/frame-next'>next</a>"
                   "<script>onload = () => document.getElementById('next').click();</script>");
    page("/frame-next", "<!doctype html><form id=f method=post action='/frame-post'><input name=x value=posted></form>"
                        "<script>onload = () => document.getElementById('f').submit();</script>");
    page("/with-frame", "<!doctype html><title>framed</title><iframe src='" + stranger + "frame'></iframe>");
    go(app + "with-frame");
    ASSERT_TRUE(run(main(), "window.__mark = 'framed'; return 1;"));
    ASSERT_TRUE(pump_until([&] { return server.seen("POST", "/frame-post"); }, 20s));
    for (const Request& r : server.requests())
        if (r.path == "/frame-post") {
            EXPECT_EQ(r.body, "x=posted");
        }
    EXPECT_TRUE(server.seen("GET", "/frame-next"));
    EXPECT_TRUE(opened.empty()) << opened[0];
    EXPECT_EQ(run(main(), "return location.href + ' ' + window.__mark;"), app + "with-frame framed");
}


TEST_F(OnTheWebApp, ADownloadThatTheServerCutsShortFailsAndLeavesNoFile) {
    const DownloadFolder downloads(dir.path());
    ASSERT_EQ(std::string(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)), downloads.folder.string());
    open_app();
    // Says 1000 bytes, sends 500 and closes.
    answer("/report.bin", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
                          "Content-Length: 1000\r\n\r\n" + std::string(500, 'x'));
    ASSERT_TRUE(run(main(), "const a = document.createElement('a'); a.href = '/report.bin'; a.download = 'report.bin';"
                            "document.body.append(a); a.click(); return 1;"));
    ASSERT_TRUE(pump_until([&] { return !notices.empty(); }, 20s));
    EXPECT_EQ(notices[0], std::make_pair(std::string("Could not download report.bin"),
                                         std::string("It was not saved in Dl. Try again.")));
    EXPECT_FALSE(std::filesystem::exists(downloads.folder / "report.bin"));
}

TEST_F(OnTheWebApp, ItMayPairButNotJoin) {
    open_app();
    // Messages are handled in the order sent.
    ASSERT_TRUE(run(main(), "corvaleDesktop.join('acme'); corvaleDesktop.pair(); return 1;"));
    ASSERT_TRUE(pump_until([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<Event>{command_event(Command{Command::Pair{}})});
}

TEST_F(OnTheWebApp, AnotherSiteOpensInTheBrowserAndTheViewStays) {
    open_app();
    struct Case {
        std::string what;
        std::string script;  // run in the web app's page; `to` is the address
    };
    const Case cases[] = {
        {"link", "const a = document.createElement('a'); a.href = to; document.body.append(a); a.click();"},
        {"location", "location.href = to;"},
        {"form", "const f = document.createElement('form'); f.action = to; document.body.append(f); f.submit();"},
        {"open", "window.open(to);"},
        {"blank", "const a = document.createElement('a'); a.href = to; a.target = '_blank'; "
                  "document.body.append(a); a.click();"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string to = stranger + c.what;
        opened.clear();
        ASSERT_TRUE(run(main(), "const to = '" + to + "'; " + c.script + " return 1;"));
        ASSERT_TRUE(pump_until([&] { return !opened.empty() && !webkit_web_view_is_loading(main()); }));
        EXPECT_EQ(opened, std::vector<std::string>{c.what == "form" ? to + "?" : to});
        EXPECT_EQ(mark(), app + " first");
    }
    // A load that the app itself starts is held to the same rule.
    opened.clear();
    webkit_web_view_load_uri(main(), (stranger + "app").c_str());
    ASSERT_TRUE(pump_until([&] { return !opened.empty() && !webkit_web_view_is_loading(main()); }));
    EXPECT_EQ(opened, std::vector<std::string>{stranger + "app"});
    EXPECT_EQ(mark(), app + " first");

    // A frame of another site inside the web app is no navigation of the view: it loads in place.
    opened.clear();
    ASSERT_EQ(run(main(), "return await new Promise(done => { const f = document.createElement('iframe'); "
                          "f.onload = () => done('loaded'); f.src = '" + stranger + "frame'; document.body.append(f); });"),
              "loaded");
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(mark(), app + " first");
}

TEST_F(OnTheWebApp, ATicketReachesOnlyTheWebAppsPage) {
    open_app();
    ASSERT_TRUE(run(main(), "corvaleDesktop.ticket().then(t => window.__ticket = t); return 1;"));
    ASSERT_TRUE(pump_until([&] { return !events.empty(); }));
    ASSERT_EQ(events[0], Event{Event::Ticket{1}});
    window->ticket(1, TicketReply::of_ticket("tk-1"));
    EXPECT_EQ(run(main(), "return await new Promise(done => { const look = () => window.__ticket ? "
                          "done(window.__ticket) : setTimeout(look, 10); look(); });"),
              "tk-1");

    // A second request, then the view goes to a local page before the answer comes.
    ASSERT_TRUE(run(main(), "corvaleDesktop.ticket(); return 1;"));
    ASSERT_TRUE(pump_until([&] { return events.size() == 2; }));
    window->join();
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/join"); }));
    ASSERT_TRUE(run(main(), "window.__corvaleReply = (id, ok, value) => { window.__leak = value; }; return 1;"));
    window->ticket(2, TicketReply::of_ticket("tk-2"));
    // Scripts run in the order given: had the answer been told, it would have run by now.
    EXPECT_EQ(run(main(), "return String(window.__leak);"), "undefined");
}

TEST_F(WindowView, AFailedLoadKeepsThePageAndReloadGoesBackToTheWebApp) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/";
    const std::string look = "return location.href + ' ' + document.title + ' ' + window.__mark;";

    // Nothing shown yet: the main local page stands in for WebKit's error page.
    make(false);
    Status status;
    status.signed_in = true;
    status.app = dead;
    window->status(status);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/?unreachable"); }));
    EXPECT_EQ(run(main(), look), "corvale://localhost/?unreachable Corvale undefined");
    EXPECT_TRUE(opened.empty());

    // A page that was shown stays when the next one fails.
    PageServer server;
    const std::string app = server.address(0);
    status.app = app;
    window->status(status);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), app); }));
    ASSERT_TRUE(run(main(), "window.__mark = 'kept'; return 1;"));
    status.app = dead;
    window->status(status);
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(main()); }));
    EXPECT_EQ(run(main(), look), app + " elsewhere kept");

    // Reload goes to the web app's address, not to the page the view shows.
    status.app = app;
    window->status(status);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), app); }));
    ASSERT_TRUE(run(main(), "location.href = '" + app + "inner'; return 1;"));
    ASSERT_TRUE(pump_until([&] { return loaded(main(), app + "inner"); }));
    window->reload();
    ASSERT_TRUE(pump_until([&] { return loaded(main(), app); }));
}

TEST_F(WindowView, AWebAppUnreachableAfterTheSplashGivesTheLocalPageToTryAgain) {
    // A web app that takes the connection and closes it unanswered, until it is let answer.
    std::atomic<bool> answering{false};
    PageServer server([&](const Request&) { return answering ? page_reply(plain_page) : std::string(); });
    const std::string app = server.address(0);
    const std::string local = "corvale://localhost/?unreachable";
    const std::string card = "const el = id => document.getElementById(id);"
                             "return [el('unreachable').hidden, el('opening').hidden, el('unreachable-text').textContent,"
                             "        String(window.__mark)].join(' | ');";

    make(true);
    Status status;
    status.signed_in = true;
    status.account = "acme";
    status.accounts = {"acme"};
    status.app = app;
    window->status(status);
    window->show();
    window->splash_done();  // the film showed, and nothing else
    ASSERT_TRUE(pump_until([&] { return loaded(main(), local); }, 20s));
    const std::string shown = "false | true | This computer could not open " + app +
                              ". Check that it is online, then try again. | ";
    EXPECT_EQ(run(main(), card), shown + "undefined");

    // Ctrl+R tries the web app again, and fails the same way: a new local page.
    ASSERT_TRUE(run(main(), "window.__mark = 'old'; return 1;"));
    window->reload();
    ASSERT_TRUE(pump_until([&] { return run(main(), card) == shown + "undefined"; }, 20s));
    EXPECT_TRUE(loaded(main(), local));

    // The page's own way to try again reaches the web app once it answers.
    answering = true;
    ASSERT_TRUE(run(main(), "document.getElementById('retry').click(); return 1;"));
    EXPECT_TRUE(pump_until([&] { return loaded(main(), app); }, 20s));
    EXPECT_TRUE(opened.empty());
}

TEST_F(WindowView, TheRailKeepsItsWidthAfterACloseDuringTheFilm) {
    make(true);
    Status status;
    status.accounts = {"acme", "beta"};
    status.account = "acme";
    window->status(status);
    ASSERT_TRUE(pump_until([&] { return loaded(window->rail_view(), "corvale://localhost/rail"); }));
    window->show();
    ASSERT_EQ(window->stage(), ui::CorvaleWindow::Stage::Playing);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main())); }));
    window->hide();  // the close button while the film plays
    window->show();
    ASSERT_TRUE(window->rail_shown());
    GtkWidget* rail = GTK_WIDGET(window->rail_view());
    GtkWidget* view = GTK_WIDGET(main());
    GtkWidget* top = GTK_WIDGET(window->native());
    const auto placed = [&] {
        GtkAllocation r, v;
        gtk_widget_get_allocation(rail, &r);
        gtk_widget_get_allocation(view, &v);
        const int width = gtk_widget_get_allocated_width(top);
        return r.x == 0 && r.width == 64 && v.x == 64 && v.width == width - 64 && width > 64;
    };
    const auto describe = [&] {
        GtkAllocation r, v;
        gtk_widget_get_allocation(rail, &r);
        gtk_widget_get_allocation(view, &v);
        return "rail " + std::to_string(r.x) + "+" + std::to_string(r.width) + ", view " + std::to_string(v.x) + "+" +
               std::to_string(v.width) + ", window " + std::to_string(gtk_widget_get_allocated_width(top));
    };
    ASSERT_TRUE(pump_until(placed)) << describe();
    // Long enough for the rail's page to have been laid out at the width it was given.
    ASSERT_EQ(run(window->rail_view(), "return 1;"), "1");
    EXPECT_TRUE(placed()) << describe();
    gtk_window_resize(window->native(), 900, 600);
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(top) == 900 && placed(); })) << describe();
    window->hide();
    window->show();
    EXPECT_TRUE(pump_until(placed)) << describe();
}

TEST_F(WindowView, TheFilmIsServedByRanges) {
    make(false);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/"); }));
    const auto film = ui::window_parts::film_bytes();
    const std::size_t n = film.size();
    auto expected = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i <= to; ++i) out += (out.empty() ? "" : ",") + std::to_string(film[i]);
        return out;
    };
    const std::string fetch = R"js(
        const r = await fetch("/splash.mp4", range ? { headers: { Range: range } } : {});
        const b = new Uint8Array(await r.arrayBuffer());
        return r.status + " " + r.headers.get("content-type") + " " + r.headers.get("accept-ranges") + " " +
               r.headers.get("content-range") + " " + Array.from(b).join(",");)js";
    struct Case {
        std::string range;
        std::string answer;
    };
    const Case cases[] = {
        {"bytes=4-11", "206 video/mp4 bytes bytes 4-11/" + std::to_string(n) + " " + expected(4, 11)},
        {"bytes=-3", "206 video/mp4 bytes bytes " + std::to_string(n - 3) + "-" + std::to_string(n - 1) + "/" +
                         std::to_string(n) + " " + expected(n - 3, n - 1)},
        {"", "200 video/mp4 bytes null " + expected(0, n - 1)},
    };
    for (const Case& c : cases) {
        const std::string body = "const range = \"" + c.range + "\";" + fetch;
        EXPECT_EQ(run(main(), body), c.answer) << c.range;
    }
    // A page of the scheme is HTML made from the status.
    EXPECT_EQ(run(main(), "const r = await fetch('/rail/'); return r.status + ' ' + r.headers.get('content-type');"),
              "200 text/html; charset=utf-8");
}

TEST_F(WindowView, ADownloadFromTheLocalPageIsSavedUnderAFreeName) {
    const DownloadFolder downloads(dir.path());
    ASSERT_EQ(std::string(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)), downloads.folder.string());
    testing::write_file(downloads.folder / "report.pdf", "older");

    make(false);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/"); }));
    ASSERT_TRUE(run(main(), R"js(
        const a = document.createElement("a");
        a.href = "data:application/pdf;base64,JVBERi0xLjQK";
        a.download = "report.pdf";
        document.body.appendChild(a);
        a.click();
        return 1;)js"));
    ASSERT_TRUE(pump_until([&] { return !notices.empty(); }));
    EXPECT_EQ(notices[0], std::make_pair(std::string("Downloaded report (1).pdf"), std::string("In Dl")));
    EXPECT_EQ(testing::read_file(downloads.folder / "report (1).pdf"), "%PDF-1.4\n");
    EXPECT_EQ(testing::read_file(downloads.folder / "report.pdf"), "older");
}

TEST_F(WindowView, TheSplashPlaysOnceThenTheAppPage) {
    make(true);
    EXPECT_EQ(window->stage(), ui::CorvaleWindow::Stage::Armed);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/splash"); }));
    Status status;
    status.accounts = {"acme", "beta"};
    status.account = "beta";
    window->status(status);
    EXPECT_EQ(window->title(), "Corvale · beta");
    // While the film is armed a status loads nothing.
    EXPECT_STREQ(webkit_web_view_get_uri(main()), "corvale://localhost/splash");

    window->show();
    EXPECT_TRUE(window->visible());
    EXPECT_EQ(window->stage(), ui::CorvaleWindow::Stage::Playing);
    EXPECT_FALSE(window->rail_shown());
    // The splash page ends the film itself, at its end.
    ASSERT_TRUE(pump_until([&] { return splash_done == 1; }));
    window->splash_done();  // as the loop does on ToUi::SplashDone
    EXPECT_EQ(window->stage(), ui::CorvaleWindow::Stage::Page);
    EXPECT_TRUE(window->rail_shown());
    // The page drops the splash mark from its address once it has seen it.
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/"); }));
    // The page took the status from the scheme.
    EXPECT_EQ(run(main(), "return document.documentElement.outerHTML.includes('beta') ? 'yes' : 'no';"), "yes");

    window->hide();
    EXPECT_FALSE(window->visible());
    window->show();
    EXPECT_EQ(window->stage(), ui::CorvaleWindow::Stage::Page);
    EXPECT_EQ(splash_done, 1);
}

TEST_F(WindowView, StatusJoinAndStraying) {
    make(false);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/"); }));
    Status one;
    one.signed_in = true;
    one.accounts = {"acme"};
    one.account = "acme";
    window->status(one);  // signed in without an app address: the main local page
    EXPECT_EQ(window->title(), "Corvale");
    window->show();
    EXPECT_FALSE(window->rail_shown());

    Status two = one;
    two.accounts = {"acme", "beta"};
    window->status(two);
    EXPECT_TRUE(window->rail_shown());
    EXPECT_EQ(window->title(), "Corvale · acme");

    window->join();
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/join"); }));
    // The join page gives way to the app page on the next show.
    window->show();
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/"); }));

    window->strayed("https://elsewhere.example.org/x");
    window->strayed("file:///etc/passwd");
    EXPECT_EQ(opened, std::vector<std::string>{"https://elsewhere.example.org/x"});
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using namespace view_test;

TEST_F(WindowView, TheFilmGivesWayToJoiningAndReloading) {
    make(true);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/splash"); }));
    // Straying while the film waits opens the address but leaves the view alone.
    window->strayed("https://elsewhere.example.org/");
    EXPECT_EQ(opened, std::vector<std::string>{"https://elsewhere.example.org/"});
    EXPECT_FALSE(webkit_web_view_is_loading(main()));

    window->join();
    EXPECT_EQ(window->stage(), ui::CorvaleWindow::Stage::Page);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/join"); }));
    // A late end of the film changes nothing any more.
    window->splash_done();
    EXPECT_FALSE(webkit_web_view_is_loading(main()));
    EXPECT_STREQ(webkit_web_view_get_uri(main()), "corvale://localhost/join");
}

TEST_F(WindowView, AReloadDuringTheFilmEndsIt) {
    make(true);
    window->show();
    ASSERT_EQ(window->stage(), ui::CorvaleWindow::Stage::Playing);
    window->reload();
    EXPECT_EQ(window->stage(), ui::CorvaleWindow::Stage::Page);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/"); }));
}

// What the splash page's video did: "error ended width x height".
std::optional<std::string> film_state(WebKitWebView* view) {
    return run(view, "const v = document.getElementById('film');"
                     "return (v.error ? v.error.code : 0) + ' ' + v.ended + ' ' + v.videoWidth + 'x' + v.videoHeight;");
}

// Holds back the splash page's fetch of the film by `ms`, as a busy machine does.
void slow_film(WebKitWebView* view, int ms) {
    const std::string source = "if (location.pathname === '/splash') { const fetchNow = window.fetch;"
                               "  window.fetch = (...what) => new Promise(done => setTimeout(done, " +
                               std::to_string(ms) + ")).then(() => fetchNow.apply(window, what)); }";
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
}

TEST_F(WindowView, TheFilmPlaysToItsEndAlsoWhenItStartsLate) {
    make(true);
    // Five seconds to start: with the film's four, past a limit counted from the page's load.
    slow_film(main(), 5000);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/splash"); }));
    window->show();
    ASSERT_EQ(window->stage(), ui::CorvaleWindow::Stage::Playing);
    // An error or a limit would end the splash too; the video's state tells the film's real end
    // apart, its pictures decoded.
    ASSERT_TRUE(pump_until([&] { return splash_done == 1; }, 40s));
    EXPECT_EQ(film_state(main()), "0 true 1280x720");
}

TEST_F(WindowView, WithoutDecodersTheSplashEndsSoon) {
    // As on a system without GStreamer's MP4 reader and its H.264 and AAC decoders: the web
    // view's media process never picks them.
    const testing::ScopedEnv ranks("GST_PLUGIN_FEATURE_RANK", "qtdemux:NONE,avdec_h264:NONE,avdec_aac:NONE");
    make(true);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/splash"); }));
    const auto shown = std::chrono::steady_clock::now();
    window->show();
    ASSERT_TRUE(pump_until([&] { return splash_done == 1; }, 15s));
    // Well before the limit of a film that plays.
    EXPECT_LT(std::chrono::steady_clock::now() - shown, 5s);
    const auto state = film_state(main());
    ASSERT_TRUE(state);
    EXPECT_NE(state->find(" false 0x0"), std::string::npos) << *state;
}

// The brightest of the window's centre and corners, 0 to 255; none while nothing can be read.
std::optional<int> brightest(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk == nullptr || !gtk_widget_get_mapped(window)) return std::nullopt;
    const int w = gdk_window_get_width(gdk);
    const int h = gdk_window_get_height(gdk);
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h);
    if (picture == nullptr) return std::nullopt;
    const guchar* pixels = gdk_pixbuf_get_pixels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const int channels = gdk_pixbuf_get_n_channels(picture);
    int most = 0;
    for (auto [x, y] : {std::pair{w / 2, h / 2}, {2, 2}, {w - 3, 2}, {2, h - 3}, {w - 3, h - 3}})
        for (int c = 0; c < 3; ++c) most = std::max(most, int(pixels[y * stride + x * channels + c]));
    g_object_unref(picture);
    return most;
}

TEST_F(WindowView, TheWindowIsBlackFromItsShowUntilTheFilmPlays) {
    make(true);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/splash"); }));
    window->show();
    GtkWidget* top = GTK_WIDGET(window->native());
    std::vector<int> seen;
    // The splash may end, and its page go, while the film is asked about.
    const auto playing = [&] {
        return run(main(), "const film = document.getElementById('film'); return String(!!film && film.currentTime > 0.5);",
                   true) == "true";
    };
    ASSERT_TRUE(pump_until([&] {
        if (const auto b = brightest(top)) seen.push_back(*b);
        return splash_done > 0 || playing();
    }, 30s));
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(*std::max_element(seen.begin(), seen.end()), 40) << ::testing::PrintToString(seen);
}

TEST_F(WindowView, AnEqualStatusChangesNothing) {
    make(false);
    Status status;
    status.accounts = {"acme", "beta"};
    status.account = "acme";
    window->status(status);
    EXPECT_EQ(window->title(), "Corvale · acme");
    gtk_window_set_title(window->native(), "marker");
    window->status(status);
    EXPECT_EQ(window->title(), "marker");
    status.account.reset();  // two accounts, none current
    window->status(status);
    EXPECT_EQ(window->title(), "Corvale");
}

}  // namespace
}  // namespace tarvex
