// The main window as the desktop sees it: the class that ties it to the launcher entry, its
// icons, what its close does with and without a tray icon, and where its cache goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "gui.hpp"
#include "identity.hpp"
#include "main_window.hpp"
#include "support.hpp"

// After the app's headers: Xlib's macros (Status among them) would take their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace {

using namespace tarvex;
namespace fs = std::filesystem;

class WindowOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        TARVEX_NEED_GUI();
        ui::take_identity();  // as the interface's run does once GTK has started
    }
    void TearDown() override {
        window.reset();
        gui::settle();
    }

    void make(std::optional<fs::path> cache = std::nullopt) {
        ui::CorvaleWindow::Outlets outlets;
        outlets.events = [](Event) { return true; };
        outlets.splash_done = [] { return true; };
        outlets.notify = [](std::string, std::string) {};
        outlets.open = [](std::string) {};
        auto made = ui::CorvaleWindow::create(false, dir / "webview", std::move(outlets), std::move(cache));
        ASSERT_TRUE(made.ok()) << made.error().text();
        window = std::move(*made);
    }

    GtkWidget* top() const { return GTK_WIDGET(window->native()); }
    ::Window xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(top())); }

    tarvex::testing::TempDir dir;
    std::unique_ptr<ui::CorvaleWindow> window;
};

// Whether the window asked the window manager to minimise it: the request goes to the root
// window (there is no window manager on the tests' display to carry it out).
class MinimiseRequests {
public:
    MinimiseRequests() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) return;
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        change_state_ = XInternAtom(display_, "WM_CHANGE_STATE", False);
        XSync(display_, False);
    }
    ~MinimiseRequests() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }
    // Looks at what came, waiting as long as the main loop needs to send it.
    bool asked_for(::Window window) {
        gui::until([&] { return seen(window); }, std::chrono::seconds(3));
        return seen(window);
    }

private:
    bool seen(::Window window) {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == change_state_ &&
                event.xclient.window == window && event.xclient.data.l[0] == IconicState)
                asked_ = true;
        }
        return asked_;
    }
    Display* display_;
    Atom change_state_ = None;
    bool asked_ = false;
};

TEST_F(WindowOnTheDesktop, TakesTheAppsClassAndItsMarkAtSeveralSizes) {
    make();
    window->show();
    ASSERT_TRUE(gui::until([&] { return gtk_widget_get_mapped(top()); }));
    XClassHint hint{};
    ASSERT_NE(XGetClassHint(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), xid(), &hint), 0);
    EXPECT_STREQ(hint.res_name, "app.corvale.Desktop");
    EXPECT_STREQ(hint.res_class, "app.corvale.Desktop");  // the launcher entry's StartupWMClass
    XFree(hint.res_name);
    XFree(hint.res_class);

    std::vector<std::pair<int, int>> sizes;
    GList* icons = gtk_window_get_icon_list(window->native());
    for (GList* at = icons; at != nullptr; at = at->next)
        sizes.emplace_back(gdk_pixbuf_get_width(GDK_PIXBUF(at->data)), gdk_pixbuf_get_height(GDK_PIXBUF(at->data)));
    g_list_free(icons);
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
}

TEST_F(WindowOnTheDesktop, ClosingHidesItOnlyWhileATrayIconCanBringItBack) {
    make();
    struct Case {
        bool tray;
        bool visible;
        bool minimised;
    };
    for (const Case c : {Case{false, true, true}, Case{true, false, false}, Case{false, true, true}}) {
        SCOPED_TRACE(c.tray ? "with a tray icon" : "without a tray icon");
        window->show();
        ASSERT_TRUE(gui::until([&] { return gtk_widget_get_mapped(top()); }));
        MinimiseRequests requests;
        ASSERT_TRUE(requests.open());
        window->close_hides(c.tray);
        gtk_window_close(window->native());  // the close button
        gui::settle();
        EXPECT_EQ(window->visible(), c.visible);
        EXPECT_EQ(requests.asked_for(xid()), c.minimised);
    }
}

TEST_F(WindowOnTheDesktop, TheWebViewsCacheIsKeptApartFromItsData) {
    const fs::path old_cache = dir / "webview" / "cache";
    tarvex::testing::write_file(old_cache / "old", "left by an earlier version");
    make(dir / "cache" / "tarvex-desktop");
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(
        webkit_web_view_get_context(window->main_view()));
    EXPECT_EQ(std::string(webkit_website_data_manager_get_base_cache_directory(data)),
              (dir / "cache" / "tarvex-desktop").string());
    EXPECT_EQ(std::string(webkit_website_data_manager_get_base_data_directory(data)), (dir / "webview").string());
    EXPECT_FALSE(fs::exists(old_cache));
}

}  // namespace
