// The main window and its two web views on GTK and WebKitGTK.
#include "main_window.hpp"

#include <chrono>
#include <deque>
#include <utility>

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "guarded.hpp"
#include "identity.hpp"
#include "log.hpp"
#include "window_parts.hpp"

namespace tarvex::ui {

namespace {

constexpr std::string_view version = "0.3.7";
constexpr std::string_view os = "linux";
// The app's own script world: the page's scripts never see the message handler itself.
constexpr const char* world = "corvale";
constexpr const char* handler = "corvale";
constexpr const char* state_key = "tarvex-view";

// Page world, ahead of the bridge: window.ipc.postMessage hands the text to the app's world as a
// DOM event, kept from before the page's own scripts could replace what it uses.
constexpr const char* ipc_script = R"js((function () {
  "use strict";
  if (window.top !== window.self || window.ipc) return;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;
  var doc = document;
  var ipc = Object.freeze({
    postMessage: function (message) {
      dispatch.call(doc, new Custom("corvale-ipc", { detail: String(message) }));
    }
  });
  Object.defineProperty(window, "ipc", { value: ipc, writable: false, configurable: false });
})();)js";

// The app's world, top frame only: passes the page's texts on to the app.
constexpr const char* relay_script = R"js((function () {
  "use strict";
  var handler = window.webkit.messageHandlers.corvale;
  document.addEventListener("corvale-ipc", function (event) {
    if (typeof event.detail === "string") handler.postMessage(event.detail);
  }, true);
})();)js";

// The app's world, every frame below the top: says which origin each frame has. The page's own
// scripts cannot reach this world, so a frame cannot pass for another origin here.
constexpr const char* frames_handler = "corvaleFrames";
constexpr const char* frames_script = R"js((function () {
  "use strict";
  if (window.top === window.self) return;
  try { window.webkit.messageHandlers.corvaleFrames.postMessage(String(location.origin)); } catch (e) {}
})();)js";

std::string without_slash(std::string_view base) {
    std::string out(base);
    if (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}
std::string splash_address() { return without_slash(window_parts::base) + "/splash"; }
std::string play_address() { return without_slash(window_parts::base) + "/splash?play"; }
std::string join_address() { return std::string(window_parts::base) + "join"; }
std::string rail_address() { return std::string(window_parts::base) + "rail"; }

std::string app_page(const Status& status) {
    if (status.signed_in && status.app && !status.app->empty()) return *status.app;
    return std::string(window_parts::base);
}

constexpr int rail_width = 64;

// The rail's place in the overlay: along the left edge, its own width, the full height.
gboolean place_rail(GtkOverlay* overlay, GtkWidget*, GdkRectangle* place, gpointer) {
    place->x = 0;
    place->y = 0;
    place->width = rail_width;
    place->height = gtk_widget_get_allocated_height(GTK_WIDGET(overlay));
    return TRUE;
}

bool same_page_key(const Status& a, const Status& b) {
    return a.account == b.account && a.signed_in == b.signed_in && a.app == b.app;
}

// What each view's handlers hold. Kept on the view's content manager, which outlives the view.
struct ViewState {
    bool rail = false;
    window_parts::SharedStatus shared;
    std::optional<window_parts::Messages> messages;
    window_parts::Opener open;
    std::string committed;  // the address of the page now shown, as last committed
    // A frame of another origin than the web app's and the local pages' has been in that page:
    // anything that asks without a Referer may then have been that frame.
    bool strangers = false;
    // A load the window started itself, until it commits: the app speaks for it.
    std::optional<std::string> app_load;
    // The page's refused top load has been logged: a page that tries again and again is not.
    bool refusal_told = false;
    bool opening_told = false;  // and its refused window.open
    // The last few navigations asked about, newest last: a download that one of them turns into
    // learns from it whether a click started it and who asked.
    struct Asked {
        std::string address;
        bool gesture = false;
        std::string referrer;
    };
    std::deque<Asked> recent;
};

ViewState* state_of(WebKitWebView* view) {
    auto* ucm = webkit_web_view_get_user_content_manager(view);
    return static_cast<ViewState*>(g_object_get_data(G_OBJECT(ucm), state_key));
}

void tell(WebKitWebView* view, const std::string& script) {
    // The value is never wanted, and one that WebKit cannot hand back (a page's object) would
    // be taken for a failure.
    const std::string told = script + "\nvoid 0;";
    webkit_web_view_evaluate_javascript(
        view, told.c_str(), static_cast<gssize>(told.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (!error) return;
            guarded(targets::window, "the page's answer",
                    [&] { log::warn(targets::window, "the window's page could not be told: {}", error->message); });
            g_error_free(error);
        },
        nullptr);
}

// ---- the "corvale" scheme ----

std::optional<std::string> first_range(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return std::nullopt;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
        if (g_ascii_strcasecmp(name, "range") == 0) return std::string(value ? value : "");
    return std::nullopt;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto& shared = *static_cast<window_parts::SharedStatus*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::optional<std::string> range = first_range(request);
    window_parts::Answer answer = window_parts::serve(uri ? uri : "", range, *shared);

    GInputStream* stream = nullptr;
    gsize length = 0;
    if (!answer.film.empty()) {
        // The film lives as long as the program: handed over without a copy.
        length = answer.film.size();
        stream = g_memory_input_stream_new_from_data(answer.film.data(), static_cast<gssize>(length), nullptr);
    } else {
        length = answer.html.size();
        auto* html = new std::string(std::move(answer.html));
        GBytes* bytes = g_bytes_new_with_free_func(html->data(), html->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, html);
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        if (name == "content-type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// ---- the views' handlers ----

void on_message(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer) {
    auto* state = static_cast<ViewState*>(g_object_get_data(G_OBJECT(ucm), state_key));
    if (!state || !state->messages) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        log::debug(targets::window, "the window's page sent something unknown");
        return;
    }
    // The text whole, NULs and all: as a C string it would end at the first one.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
    state->messages->received(state->committed, std::string_view(data ? data : "", data ? size : 0),
                              window_parts::Messages::Clock::now());
    if (bytes) g_bytes_unref(bytes);
}

void on_frame(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer) {
    auto* state = static_cast<ViewState*>(g_object_get_data(G_OBJECT(ucm), state_key));
    if (!state || !state->shared) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* origin = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    if (window::source(origin ? origin : "", window_parts::app_of(*state->shared), window_parts::base) == PageSource::Other)
        state->strangers = true;
    g_free(origin);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    ViewState* state = state_of(view);
    if (!state || event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    state->committed = uri ? uri : "";
    state->strangers = false;
    state->app_load.reset();
    state->refusal_told = false;
    state->opening_told = false;
}

// A top load of the main view that another origin asked for: the view stays, and says so once a
// page.
void refuse_top_load(ViewState& state, const std::string& address) {
    if (state.refusal_told) {
        log::debug(targets::window, "refused a load of the window by another site: {}", window_parts::clip(address, 120));
        return;
    }
    state.refusal_told = true;
    log::warn(targets::window, "refused a load of the window by another site: {}", window_parts::clip(address, 120));
}

std::string referrer_of(WebKitURIRequest* request) {
    SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    return referrer ? referrer : "";
}

// Who asked for a load of the main view, as far as the request and the page tell.
PageSource asker_of(const ViewState& state, std::string_view referrer) {
    return window::asked_by({referrer, state.committed, state.strangers}, window_parts::app_of(*state.shared), window_parts::base);
}
PageSource asker_of(const ViewState& state, WebKitURIRequest* request) {
    return asker_of(state, referrer_of(request));
}

std::string action_uri(WebKitPolicyDecision* decision) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

// A page's new window, to the browser: the web app's and the local pages' at any time (after an
// await too), anyone else's only on the user's click in it.
void open_window(ViewState& state, WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string address = uri ? uri : "";
    if (!state.shared ||
        !window::may_open(webkit_navigation_action_is_user_gesture(action), asker_of(state, request))) {
        if (state.opening_told) {
            log::debug(targets::window, "a frame of another site may not open {} without a click", window_parts::clip(address, 120));
        } else {
            state.opening_told = true;
            log::warn(targets::window, "a frame of another site may not open {} without a click", window_parts::clip(address, 120));
        }
        return;
    }
    window_parts::open_outside(address, state.open);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    ViewState* state = state_of(view);
    if (!state) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No window is ever made: the main view's page goes to the browser, the rail's nowhere.
        if (!state->rail)
            open_window(*state, webkit_navigation_policy_decision_get_navigation_action(
                                    WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && state->rail) {
        if (window_parts::rail_navigation(action_uri(decision))) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (state->rail || !state->shared) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // Loads that the app starts are decided here as well as the page's own: WebKit still
        // reports the old address when a load that the page started begins.
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const std::string address = action_uri(decision);
        state->recent.push_back({address, webkit_navigation_action_is_user_gesture(action) != FALSE,
                                 referrer_of(request)});
        if (state->recent.size() > 16) state->recent.pop_front();
        if (state->app_load == address) return FALSE;
        // The user's own click on a link or send of a form, in a page of the web app's or the
        // local pages' (the Referer names the page it was made in): decided now, so that the view
        // never fetches another site's page, nor sends it a form, before the browser has it.
        const WebKitNavigationType how = webkit_navigation_action_get_navigation_type(action);
        if ((how == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || how == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED) &&
            webkit_navigation_action_is_user_gesture(action) && asker_of(*state, request) != PageSource::Other) {
            const char* method = webkit_uri_request_get_http_method(request);
            const bool post = method && g_ascii_strcasecmp(method, "GET") != 0;
            switch (window::user_action(address, post, window_parts::app_of(*state->shared), window_parts::base)) {
            case window::UserAction::Go:
                return FALSE;
            case window::UserAction::Outside:
                window_parts::open_outside(address, state->open);
                break;
            case window::UserAction::Refuse:
                log::warn(targets::window, "refused to send a form of the window's page to another site: {}",
                          window_parts::clip(address, 120));
                break;
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // A blank page never comes to the answer, and WebKit does not say here which frame it is
        // for: while another origin may have asked, it is refused for every frame (a frame keeps
        // the blank page it was made with).
        if (window_parts::blank(address) && asker_of(*state, request) == PageSource::Other) {
            refuse_top_load(*state, address);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (window_parts::route(address, window_parts::app_of(*state->shared)) != window_parts::Route::Outside) return FALSE;
        window_parts::open_outside(address, state->open);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        const char* uri = webkit_uri_request_get_uri(request);
        const std::string address = uri ? uri : "";
        if (state->app_load == address) return FALSE;
        switch (window::top_load(address, asker_of(*state, request), window_parts::app_of(*state->shared), window_parts::base)) {
        case window::TopLoad::Show:
            return FALSE;
        case window::TopLoad::Outside:
            // Another site answered for the main frame: it goes to the browser before the view
            // leaves its page.
            window_parts::open_outside(address, state->open);
            break;
        case window::TopLoad::Refuse:
            refuse_top_load(*state, address);
            break;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// A script's window.open: never a new view. The main view's goes to the browser.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
    ViewState* state = state_of(view);
    if (state && !state->rail) open_window(*state, action);
    return nullptr;
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    ViewState* state = state_of(view);
    if (!state || !state->shared || !window_parts::grants_media(state->committed, window_parts::app_of(*state->shared))) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return FALSE;
    if (!webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media))
        return FALSE;
    webkit_permission_request_allow(request);
    return TRUE;
}

// ---- downloads ----

struct DownloadState {
    std::shared_ptr<window_parts::Downloads> downloads;
    bool failed = false;
};

std::string download_uri(WebKitDownload* download) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    return uri ? uri : "";
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    auto destination = state->downloads->started(download_uri(download), suggested ? suggested : "");
    if (!destination) {
        webkit_download_cancel(download);
        return TRUE;
    }
    char* uri = g_filename_to_uri(destination->c_str(), nullptr, nullptr);
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadState*>(data)->failed = true; }

// Whether the web view's "finished" is a whole file: a server that closes early still finishes.
bool whole_download(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    if (!response) return true;
    const guint64 length = webkit_uri_response_get_content_length(response);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* coding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
    return window_parts::whole(webkit_download_get_received_data_length(download),
                      length > 0 ? std::optional<std::uint64_t>(length) : std::nullopt, coding ? coding : "");
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    if (!state->failed && !whole_download(download)) state->failed = true;
    std::optional<std::string> path;
    if (const char* destination = webkit_download_get_destination(download)) {
        if (char* file = g_filename_from_uri(destination, nullptr, nullptr)) {
            path = file;
            g_free(file);
        }
    }
    state->downloads->ended(download_uri(download), path, !state->failed);
}

struct ContextState {
    WebKitWebView* main = nullptr;
    std::shared_ptr<window_parts::Downloads> downloads;
};

// What the main view knows of who started a download: the navigation it came from, when it came
// from one, else its own request.
window_parts::Downloads::Asked asked_for(WebKitWebView* view, WebKitDownload* download) {
    window_parts::Downloads::Asked asked;
    asked.now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
    const ViewState* state = state_of(view);
    if (!state || !state->shared) return asked;
    asked.page = state->committed;
    const std::string address = download_uri(download);
    std::string referrer = referrer_of(webkit_download_get_request(download));
    for (auto it = state->recent.rbegin(); it != state->recent.rend(); ++it) {
        if (it->address != address) continue;
        asked.gesture = it->gesture;
        if (!it->referrer.empty()) referrer = it->referrer;
        break;
    }
    asked.asker = asker_of(*state, referrer);
    return asked;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* context = static_cast<ContextState*>(data);
    if (webkit_download_get_web_view(download) != context->main || !context->downloads) {
        // Only the main view takes downloads.
        webkit_download_cancel(download);
        return;
    }
    if (!context->downloads->admitted(download_uri(download), asked_for(context->main, download))) {
        webkit_download_cancel(download);
        return;
    }
    auto* state = new DownloadState{context->downloads};
    g_object_set_data_full(G_OBJECT(download), state_key, state,
                           [](gpointer p) { delete static_cast<DownloadState*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK((caught<targets::window, "a download's destination", on_decide_destination>)), state);
    g_signal_connect(download, "failed", G_CALLBACK((caught<targets::window, "a failed download", on_download_failed>)), state);
    g_signal_connect(download, "finished", G_CALLBACK((caught<targets::window, "a finished download", on_download_finished>)), state);
}

WebKitWebView* make_view(WebKitWebContext* context, std::unique_ptr<ViewState> state, const std::string& bridge,
                         bool main) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    for (const char* source : {ipc_script, bridge.c_str()}) {
        WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        relay_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, relay);
    webkit_user_script_unref(relay);
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, handler, world);
    if (main) {
        WebKitUserScript* frames = webkit_user_script_new_for_world(
            frames_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
            nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, frames);
        webkit_user_script_unref(frames);
        webkit_user_content_manager_register_script_message_handler_in_world(ucm, frames_handler, world);
        g_signal_connect(ucm, "script-message-received::corvaleFrames",
                         G_CALLBACK((caught<targets::window, "a frame's origin", on_frame>)), nullptr);
    }
    g_signal_connect(ucm, "script-message-received::corvale", G_CALLBACK((caught<targets::window, "a page message", on_message>)), nullptr);
    g_object_set_data_full(G_OBJECT(ucm), state_key, state.release(),
                           [](gpointer p) { delete static_cast<ViewState*>(p); });

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (main) {
        // Off, WebKit's popup blocker drops a window.open that comes after an await (the click
        // is spent by then) before anyone is asked. On, every one of them reaches the new-window
        // decision, where the rule for outside addresses takes it to the browser; no window is
        // ever made.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        webkit_settings_set_enable_media_stream(settings, TRUE);
        webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    }
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", main ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                              "settings", settings, "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(settings);
    g_object_unref(ucm);

    g_signal_connect(view, "load-changed", G_CALLBACK((caught<targets::window, "a page load", on_load_changed>)), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK((caught<targets::window, "a navigation", on_decide_policy>)), nullptr);
    g_signal_connect(view, "create", G_CALLBACK((caught<targets::window, "a window.open", on_create>)), nullptr);
    if (main) g_signal_connect(view, "permission-request", G_CALLBACK((caught<targets::window, "a permission request", on_permission>)), nullptr);
    return view;
}

}  // namespace

// ---- CorvaleWindow ----

Result<std::unique_ptr<CorvaleWindow>> CorvaleWindow::create(bool show_window,
                                                             std::optional<std::filesystem::path> webview_dir,
                                                             Outlets outlets,
                                                             std::optional<std::filesystem::path> cache_dir) {
    if (!gdk_display_get_default()) return Error("there is no display to make the window on");
    std::unique_ptr<CorvaleWindow> self(new CorvaleWindow());

    // The window.
    self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(self->window_);
    gtk_window_set_title(self->window_, "Corvale");
    gtk_window_set_default_size(self->window_, 1280, 840);
    GdkGeometry hints{};
    hints.min_width = 720;
    hints.min_height = 520;
    gtk_window_set_geometry_hints(self->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_window_icons(self->window_);

    // The shared status.
    self->shared_ = std::make_shared<window_parts::Shared>();

    // The web context, its data under the given folder with cookies kept.
    if (webview_dir) {
        const std::string dir = webview_dir->string();
        g_mkdir_with_parents(dir.c_str(), 0700);
        // Earlier versions kept the cache among the data; it is only a cache, and now elsewhere.
        std::error_code ignored;
        if (cache_dir) std::filesystem::remove_all(*webview_dir / "cache", ignored);
        const std::string cache = (cache_dir ? *cache_dir : *webview_dir / "cache").string();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        const std::string cookies = (*webview_dir / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        self->context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    } else {
        self->context_ = webkit_web_context_new();
    }
    webkit_web_context_register_uri_scheme(
        self->context_, "corvale", caught<targets::window, "a request of the local pages", serve>, new window_parts::SharedStatus(self->shared_),
        [](gpointer p) { delete static_cast<window_parts::SharedStatus*>(p); });

    const window_parts::Opener open = outlets.open;
    self->open_ = open;
    self->events_ = outlets.events;

    // The bridge and the first page.
    const std::string bridge = window::bridge_script(version, os);
    std::string first = show_window ? splash_address() : std::string(window_parts::base);
    self->stage_ = show_window ? Stage::Armed : Stage::Page;

    // The main view.
    auto main_state = std::make_unique<ViewState>();
    main_state->open = open;
    main_state->shared = self->shared_;
    main_state->messages.emplace(self->shared_, outlets.splash_done, outlets.events, outlets.notify, open);
    self->main_ = make_view(self->context_, std::move(main_state), bridge, true);
    g_object_ref_sink(self->main_);
    self->downloads_ = std::make_shared<window_parts::Downloads>(self->shared_, outlets.notify, open, nullptr);
    auto* context_state = new ContextState{self->main_, self->downloads_};
    self->download_handler_ = g_signal_connect_data(
        self->context_, "download-started", G_CALLBACK((caught<targets::window, "a started download", on_download_started>)), context_state,
        [](gpointer p, GClosure*) { delete static_cast<ContextState*>(p); }, GConnectFlags{});

    // The rail: local pages only.
    auto rail_state = std::make_unique<ViewState>();
    rail_state->rail = true;
    rail_state->open = open;
    rail_state->messages.emplace(self->shared_, nullptr, std::move(outlets.events), std::move(outlets.notify), open);
    self->rail_ = make_view(self->context_, std::move(rail_state), bridge, false);
    g_object_ref_sink(self->rail_);

    // The rail along the left edge, always 64 wide: placed by the overlay's position handler,
    // not by what the web view would like to be. The main view takes the rest, beside it.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(self->main_));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(self->rail_));
    g_signal_connect(overlay, "get-child-position", G_CALLBACK((caught<targets::window, "the rail's placing", place_rail>)), nullptr);
    gtk_container_add(GTK_CONTAINER(self->window_), overlay);
    gtk_widget_show(overlay);
    gtk_widget_show(GTK_WIDGET(self->main_));
    gtk_widget_hide(GTK_WIDGET(self->rail_));

    g_signal_connect(self->window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         guarded(targets::window, "the window's close", [&] { static_cast<CorvaleWindow*>(data)->close(); });
                         return TRUE;
                     }),
                     self.get());
    g_signal_connect(self->main_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) -> gboolean {
                         return guarded_or(targets::window, "a failed load", gboolean(FALSE), [&] {
                             return static_cast<CorvaleWindow*>(data)->load_failed(uri ? uri : "", error);
                         });
                     }),
                     self.get());

    g_signal_connect(self->main_, "load-failed-with-tls-errors",
                     G_CALLBACK(+[](WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags errors,
                                    gpointer data) -> gboolean {
                         guarded(targets::window, "a refused certificate", [&] {
                             static_cast<CorvaleWindow*>(data)->uncertified(uri ? uri : "", errors);
                         });
                         return TRUE;
                     }),
                     self.get());
    g_signal_connect(self->main_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                         if (event != WEBKIT_LOAD_COMMITTED) return;
                         const char* uri = webkit_web_view_get_uri(view);
                         guarded(targets::window, "a page load",
                                 [&] { static_cast<CorvaleWindow*>(data)->committed(uri ? uri : ""); });
                     }),
                     self.get());

    // The film comes from black: until its page paints, the window shows its own background and
    // the view's, both light by default, and on a busy machine for seconds. Pages after the film
    // get the defaults back.
    if (show_window) {
        const GdkRGBA black{0, 0, 0, 1};
        webkit_web_view_set_background_color(self->main_, &black);
        self->film_look_ = gtk_css_provider_new();
        gtk_css_provider_load_from_data(self->film_look_, "window { background-color: #000; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(self->window_)),
                                       GTK_STYLE_PROVIDER(self->film_look_), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_signal_connect(self->main_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             guarded(targets::window, "a page load",
                                     [&] { static_cast<CorvaleWindow*>(data)->page_loaded(event); });
                         }),
                         self.get());
    }

    self->load(self->main_, first);
    self->load(self->rail_, rail_address());
    return self;
}

CorvaleWindow::~CorvaleWindow() {
    if (main_) g_signal_handlers_disconnect_by_data(main_, this);
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    if (context_ && download_handler_) g_signal_handler_disconnect(context_, download_handler_);
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    if (main_) g_object_unref(main_);
    if (rail_) g_object_unref(rail_);
    if (window_) g_object_unref(window_);
    if (context_) g_object_unref(context_);
    if (film_look_) g_object_unref(film_look_);
}

bool CorvaleWindow::load_failed(const std::string& address, const GError* error) {
    // A load replaced by another one, or turned into a download, is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return false;
    const char* message = error ? error->message : "unknown error";
    if (address == play_address() && stage_ == Stage::Playing) {
        log::warn(targets::window, "the splash could not play: {}", message);
        splash_done();
        return true;
    }
    // Another site that the view was sent to (a link, a script) and that gave no answer: the
    // browser may still reach it; the view stays.
    if (!window::stays(address, window_parts::app_of(*shared_), window_parts::base)) {
        window_parts::open_outside(address, open_);
        return true;
    }
    log::warn(targets::window, "the window could not open {}: {}", address, message);
    // WebKit's own error page is not shown. A web page that was shown stays; anything else
    // (nothing yet, the film, a local page) gives way to the main local page, which offers
    // to try again. A local page that fails is left alone: it would only fail again.
    const ViewState* state = state_of(main_);
    const std::string app = window_parts::app_of(*shared_);
    if (window::source(address, app, window_parts::base) == PageSource::Local) return true;
    if (state && !state->committed.empty() && window::source(state->committed, app, window_parts::base) != PageSource::Local)
        return true;
    load(main_, std::string(window::unreachable_page));
    return true;
}

void CorvaleWindow::uncertified(const std::string& address, unsigned errors) {
    const std::string app = window_parts::app_of(*shared_);
    // Another site's page: the browser has its own say on its certificate; the view stays.
    if (window::source(address, app, window_parts::base) == PageSource::Other) {
        window_parts::open_outside(address, open_);
        return;
    }
    const std::string host = window::host_of(address);
    log::warn(targets::window, "the certificate of {} could not be checked (0x{:x}): the window does not show {}", host,
              errors, address);
    load(main_, window::uncertified_page(host));
    if (uncertified_ != host) {
        uncertified_ = host;
        window_parts::command(events_, Event{Event::WebApp{host}});
    }
}

void CorvaleWindow::committed(const std::string& address) {
    if (!uncertified_ || window::source(address, window_parts::app_of(*shared_), window_parts::base) != PageSource::App) return;
    uncertified_.reset();
    window_parts::command(events_, Event{Event::WebApp{std::nullopt}});
}

void CorvaleWindow::page_loaded(int event) {
    // A page after the film has put up its own cover from black by the time it has loaded.
    if (!film_look_ || event != WEBKIT_LOAD_FINISHED || stage_ != Stage::Page) return;
    const GdkRGBA white{1, 1, 1, 1};
    webkit_web_view_set_background_color(main_, &white);
    gtk_style_context_remove_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                      GTK_STYLE_PROVIDER(film_look_));
    g_object_unref(std::exchange(film_look_, nullptr));
}

void CorvaleWindow::load(WebKitWebView* view, const std::string& address) {
    if (ViewState* state = state_of(view)) state->app_load = address;
    // Failures come later, through "load-failed".
    webkit_web_view_load_uri(view, address.c_str());
}

bool CorvaleWindow::rail_wanted() const {
    return stage_ == Stage::Page && last_ && last_->accounts.size() >= 2;
}

void CorvaleWindow::set_rail_hidden(bool hidden) {
    if (hidden) gtk_widget_hide(GTK_WIDGET(rail_));
    else gtk_widget_show(GTK_WIDGET(rail_));
}

bool CorvaleWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool CorvaleWindow::rail_shown() const { return gtk_widget_get_visible(GTK_WIDGET(rail_)); }
std::string CorvaleWindow::title() const {
    const char* t = gtk_window_get_title(window_);
    return t ? t : "";
}

void CorvaleWindow::open_app_page(const Status& status, bool splash_mark) {
    joining_ = false;
    const std::string page = app_page(status);
    load(main_, splash_mark ? window::after_splash(page) : page);
}

void CorvaleWindow::show() {
    if (joining_ && last_) open_app_page(*last_, false);
    if (stage_ == Stage::Armed) {
        stage_ = Stage::Playing;
        log::info(targets::window, "the splash plays");
        load(main_, play_address());
    }
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_widget_show(GTK_WIDGET(main_));
    set_rail_hidden(!rail_wanted());
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED))
        gtk_window_deiconify(window_);
    gtk_window_present(window_);
    layout();
    gtk_widget_grab_focus(GTK_WIDGET(main_));
}

void CorvaleWindow::hide() {
    if (stage_ == Stage::Playing) splash_done();
    gtk_widget_hide(GTK_WIDGET(main_));
    gtk_widget_hide(GTK_WIDGET(rail_));
    gtk_widget_hide(GTK_WIDGET(window_));
}

void CorvaleWindow::close() {
    if (close_hides_) {
        hide();
        return;
    }
    if (stage_ == Stage::Playing) splash_done();
    gtk_window_iconify(window_);
}

void CorvaleWindow::join() {
    if (stage_ != Stage::Page) {
        stage_ = Stage::Page;
        layout();
    }
    show();
    load(main_, join_address());
    joining_ = true;
}

void CorvaleWindow::join_error(std::string_view text) { tell(main_, window::join_error_script(text)); }

void CorvaleWindow::splash_done() {
    const Stage was = stage_;
    stage_ = Stage::Page;
    if (was == Stage::Page) return;
    log::info(targets::window, "the splash is over: on to Corvale");
    open_app_page(last_ ? *last_ : Status{}, true);
    if (visible() && rail_wanted()) set_rail_hidden(false);
    layout();
}

void CorvaleWindow::status(Status status) {
    if (last_ && *last_ == status) return;
    {
        std::lock_guard guard(shared_->lock);
        shared_->status = status;
    }
    std::optional<Status> old = std::move(last_);
    last_.reset();
    if ((!old || !same_page_key(*old, status)) && stage_ == Stage::Page) open_app_page(status, false);
    else if (!status.signed_in) tell(main_, window::status_script(status));
    tell(rail_, window::status_script(status));

    std::string title = "Corvale";
    if (status.accounts.size() >= 2 && status.account) title = "Corvale · " + *status.account;
    gtk_window_set_title(window_, title.c_str());

    const bool many = status.accounts.size() >= 2;
    last_ = std::move(status);
    if (!old || (old->accounts.size() >= 2) != many) {
        set_rail_hidden(!(visible() && rail_wanted()));
        layout();
    }
}

void CorvaleWindow::ticket(std::uint64_t id, const TicketReply& reply) {
    // The page that asked may have gone since: only the web app's page gets a ticket.
    const ViewState* state = state_of(main_);
    const std::string page = state ? state->committed : std::string();
    if (window::source(page, window_parts::app_of(*shared_), window_parts::base) != PageSource::App) {
        log::debug(targets::window, "a ticket was not given to a page that is not the web app's: {}", page);
        return;
    }
    tell(main_, window::ticket_reply(id, reply));
}

void CorvaleWindow::strayed(std::string_view address) {
    window_parts::open_outside(address, open_);
    if (last_ && stage_ == Stage::Page) open_app_page(*last_, false);
}

void CorvaleWindow::reload() {
    if (stage_ == Stage::Playing) {
        splash_done();
        return;
    }
    // The web app's address, not the view's: after a failed load the view shows an older page.
    open_app_page(last_ ? *last_ : Status{}, false);
}

void CorvaleWindow::layout() {
    // The rail's own place is fixed (place_rail); the main view keeps clear of it while it is
    // wanted, whether the window shows or not.
    gtk_widget_set_margin_start(GTK_WIDGET(main_), rail_wanted() ? rail_width : 0);
    gtk_widget_queue_resize(GTK_WIDGET(window_));
}

}  // namespace tarvex::ui
