// The main view as the edge of what the app trusts, in the real view: a frame of another site
// (the page server's second port) inside the web app can do no more than in a browser's tab.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "view_fixture.hpp"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using namespace view_test;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The web app's page with a frame of the stranger's in its top left corner, 300 × 200, whose
// page runs `on_click` on each click of the user's in it.
class WithAStrangersFrame : public OnTheWebApp {
protected:
    void frame_page(const std::string& name, const std::string& on_click, const std::string& more = "") {
        page("/" + name, "<!doctype html><body style='margin:0'><div id=all style='width:300px;height:200px'></div>"
                         "<script>addEventListener('click', () => { " + on_click + " });" + more +
                         "parent.postMessage('ready', '*');</script>");
    }
    // Shows the web app's page `name` with the stranger's `frame` in it, marked, once the frame
    // has loaded.
    void framed(const std::string& name, const std::string& frame, const std::string& more = "") {
        page("/" + name, "<!doctype html><body style='margin:0'><script>addEventListener('message', e => {"
                         " if (e.data === 'ready') window.__ready = true; });</script>"
                         "<iframe style='border:0;position:fixed;left:0;top:0;width:300px;height:200px' src='" +
                         stranger + frame + "'></iframe>" + more);
        go(app + name);
        ASSERT_TRUE(run(main(), "window.__mark = 'first'; return 1;"));
        ASSERT_TRUE(pump_until([&] { return run(main(), "return String(!!window.__ready);") == "true"; }, 20s));
        if (!window->visible()) window->show();
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main())); }));
    }
    void click_frame() { click(GTK_WIDGET(main()), 50, 50); }
};

TEST_F(WithAStrangersFrame, ItsTopLoadsOfPagesItMakesAreRefusedOnceAndTheWebAppStays) {
    open_app();
    struct Case {
        std::string what;
        std::string script;  // run on the user's click in the frame
        std::string refused;  // how the address begins
    };
    const Case cases[] = {
        {"blob", "top.location = URL.createObjectURL(new Blob(['<form action=/steal><input name=pw></form>'], "
                 "{type: 'text/html'}));", "blob:" + stranger},
        {"corvale", "top.location = 'corvale://localhost/join';", "corvale://localhost/join"},
        {"about", "top.location = 'about:blank';", "about:blank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frame_page("frame-" + c.what, c.script);
        framed("framed-" + c.what, "frame-" + c.what);
        const std::string line = "refused a load of the window by another site: " + c.refused;
        click_frame();
        ASSERT_TRUE(pump_until([&] { return logged().find(line) != std::string::npos; }, 20s)) << logged();
        // Tried again on the same page: refused, and not said again.
        click_frame();
        ASSERT_TRUE(pump_until([&] { return count(logged(), line) >= 2; }, 20s)) << logged();
        EXPECT_EQ(count(logged(), "WARN tarvex_desktop::window::imp: " + line), 1u);
        EXPECT_EQ(mark(), app + "framed-" + c.what + " first");
        EXPECT_TRUE(opened.empty());
    }
}

TEST_F(WithAStrangersFrame, TheWebAppsOwnBlobAndTheFramesOwnPagesStillShow) {
    open_app();
    // The frame goes to a blob of its own, in place.
    frame_page("frame-own", "location = URL.createObjectURL(new Blob([\"<script>parent.postMessage('own', '*')</\" + "
                            "\"script>\"], {type: 'text/html'}));");
    framed("with-own", "frame-own", "<script>addEventListener('message', e => { if (e.data === 'own') "
                                    "window.__own = true; });</script>");
    click_frame();
    ASSERT_TRUE(pump_until([&] { return run(main(), "return String(!!window.__own);") == "true"; }, 20s));
    // The web app's page goes to a blob of its own, with the stranger's frame still in it.
    ASSERT_TRUE(run(main(), "location = URL.createObjectURL(new Blob(['<title>own</title>'], {type: 'text/html'}));"
                            "return 1;"));
    ASSERT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(main());
        return uri && std::string(uri).starts_with("blob:" + app.substr(0, app.size() - 1)) &&
               !webkit_web_view_is_loading(main());
    }, 20s));
    EXPECT_EQ(run(main(), "return document.title;"), "own");
    EXPECT_EQ(logged().find("refused a load of the window"), std::string::npos);
}

TEST_F(WithAStrangersFrame, ItOpensTheBrowserOnlyOnAClickInIt) {
    open_app();
    frame_page("frame-open", "window.open('" + stranger + "clicked');",
               "window.open('" + stranger + "at-once'); setTimeout(() => window.open('" + stranger + "later'), 50);");
    framed("framed-open", "frame-open");
    const std::string refused = "a frame of another site may not open " + stranger;
    ASSERT_TRUE(pump_until([&] { return logged().find(refused + "later without a click") != std::string::npos; }, 20s))
        << logged();
    EXPECT_EQ(count(logged(), "WARN tarvex_desktop::window::imp: " + refused), 1u);
    EXPECT_TRUE(opened.empty());
    click_frame();
    ASSERT_TRUE(pump_until([&] { return !opened.empty(); }, 20s));
    EXPECT_EQ(opened, std::vector<std::string>{stranger + "clicked"});
    EXPECT_EQ(mark(), app + "framed-open first");
}

TEST_F(OnTheWebApp, TheUsersLinkToAnotherSiteReachesItOnceByTheBrowserAndAPostedFormNotAtAll) {
    open_app();
    page("/links", "<!doctype html><body style='margin:0'>"
                   "<a href='" + stranger + "linked' style='position:fixed;left:0;top:0;width:200px;height:100px;"
                   "display:block'>a link</a>"
                   "<form method=post action='" + stranger + "posted'><input type=hidden name=amount value=100>"
                   "<button style='position:fixed;left:300px;top:0;width:200px;height:100px'>send</button></form>");
    go(app + "links");
    ASSERT_TRUE(run(main(), "window.__mark = 'first'; return 1;"));
    window->show();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main())); }));

    click(GTK_WIDGET(main()), 50, 50);
    ASSERT_TRUE(pump_until([&] { return !opened.empty(); }, 20s));
    click(GTK_WIDGET(main()), 350, 50);
    const std::string refused = "refused to send a form of the window's page to another site: " + stranger + "posted";
    ASSERT_TRUE(pump_until([&] { return logged().find(refused) != std::string::npos; }, 20s)) << logged();
    EXPECT_EQ(opened, std::vector<std::string>{stranger + "linked"});
    EXPECT_FALSE(server.seen("GET", "/linked"));
    EXPECT_FALSE(server.seen("POST", "/posted"));
    EXPECT_EQ(mark(), app + "links first");
}

TEST_F(OnTheWebApp, ABurstOfDownloadsFromOnePageIsCappedWithOneWord) {
    const DownloadFolder downloads(dir.path());
    open_app();
    // Seen in the real view: WebKit starts no download for a frame of another site, with a click
    // or without; the window's own rule (a click, or the web app's own) stands behind that. The
    // cap holds for every page, the web app's too.
    // One after another: a link's load that starts before the last one's ends takes its place.
    page("/save", "<!doctype html><script>let i = 0; const next = () => {"
                  " const a = document.createElement('a'); a.href = 'data:application/octet-stream,' + i;"
                  " a.download = 'spam' + i + '.txt'; document.body.append(a); a.click();"
                  " if (++i < 6) setTimeout(next, 300); }; onload = next;</script>");
    webkit_web_view_load_uri(main(), (app + "save").c_str());
    ASSERT_TRUE(pump_until([&] { return notices.size() >= 4 && count(logged(), "a minute from " + app + "save") >= 3; }, 30s))
        << logged();
    std::vector<std::string> saved;
    for (const auto& entry : std::filesystem::directory_iterator(downloads.folder))
        saved.push_back(entry.path().filename().string());
    EXPECT_EQ(saved.size(), 3u) << ::testing::PrintToString(saved);
    EXPECT_EQ(std::count(notices.begin(), notices.end(),
                         std::make_pair(std::string("Downloads refused"),
                                        std::string("A page tried to save more than 3 files in a minute; the others "
                                                     "were not saved."))),
              1);
    EXPECT_EQ(notices.size(), 4u);
}

// A TLS server on 127.0.0.1 whose certificate nobody trusts: it signed it itself.
class UntrustedTls {
public:
    UntrustedTls() {
        key_ = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key_);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_sign(cert, key_, EVP_sha256());
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key_);
        X509_free(cert);
        listener_ = testing::listen_on_loopback(8);
        port_ = testing::port_of(listener_);
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~UntrustedTls() {
        if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
        SSL_CTX_free(ctx_);
        EVP_PKEY_free(key_);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        for (;;) {
            pollfd fds[] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents) return;
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const timeval limit{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            (void)SSL_accept(ssl);  // the client gives up on the certificate
            SSL_free(ssl);
            ::close(c);
        }
    }

    EVP_PKEY* key_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    unsigned short port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

TEST_F(WindowView, AWebAppWhoseCertificateCannotBeCheckedIsSaidSoAndTheAppIsTold) {
    const UntrustedTls tls;
    make(false);
    Status status;
    status.signed_in = true;
    status.account = "acme";
    status.accounts = {"acme"};
    status.app = "https://" + tls.host() + "/";
    window->status(status);
    ASSERT_TRUE(pump_until([&] { return loaded(main(), "corvale://localhost/?certificate=" + tls.host()); }, 30s))
        << logged();
    EXPECT_EQ(run(main(), "const el = id => document.getElementById(id);"
                          "return [el('unreachable').hidden, el('unreachable-heading').textContent,"
                          "        el('unreachable-text').textContent].join(' | ');"),
              "false | Corvale cannot be shown | This computer reached " + tls.host() +
                  ", but its certificate could not be checked, so the window does not show it.");
    EXPECT_EQ(events, std::vector<Event>{Event{Event::WebApp{tls.host()}}});
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace tarvex
