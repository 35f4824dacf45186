#include "linux/x11.hpp"

#include <poll.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "log.hpp"
#include "text.hpp"

namespace tarvex::platform::linux::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Longer titles are cut by the server's reply; 16 KiB is far beyond any real one.
constexpr std::uint32_t title_words = 4096;
// Window-manager lists are in 32-bit words; 65536 windows is far beyond any real session.
constexpr std::uint32_t list_words = 65536;

// One listing through the display's connection, whose every wait for a reply ends by the
// deadline. Once it is late or broken, every further reply is missing, and the connection is
// closed after the listing, so that replies that come late are thrown away with it.
class Link {
public:
    Link(Display& display, Clock::time_point deadline) : display_(display), deadline_(deadline), c_(display.get(screen_)) {}
    ~Link() {
        if (late_ || broken()) display_.reset();
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    xcb_connection_t* get() const { return c_; }
    int screen() const { return screen_; }
    bool broken() const { return xcb_connection_has_error(c_) != 0; }
    bool late() const { return late_; }

    template <typename T>
    Reply<T> reply(unsigned int sequence) {
        return Reply<T>(static_cast<T*>(wait(sequence)));
    }

private:
    void* wait(unsigned int sequence) {
        if (late_ || broken()) return nullptr;
        Waited waited = wait_for_reply(c_, sequence, deadline_);
        late_ = waited.late;
        return waited.reply.release();
    }

    Display& display_;
    Clock::time_point deadline_;
    int screen_ = 0;
    xcb_connection_t* c_;
    bool late_ = false;
};

xcb_window_t root_of(xcb_connection_t* c, int screen) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it))
        if (i == screen) return it.data->root;
    return XCB_WINDOW_NONE;
}

enum AtomName { Stacking, WmPid, NetWmName, Utf8String, WindowType, TypeNormal, TypeDialog, AtomCount };
constexpr const char* atom_names[AtomCount] = {
    "_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING",
    "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG",
};

std::string_view bytes_of(const xcb_get_property_reply_t* r) {
    return {static_cast<const char*>(xcb_get_property_value(r)),
            static_cast<std::size_t>(xcb_get_property_value_length(r))};
}

// The 32-bit items of a property of the given type, or nothing when it is absent or of another form.
std::optional<std::vector<std::uint32_t>> words_of(const xcb_get_property_reply_t* r, xcb_atom_t type) {
    if (!r || r->type != type || r->format != 32) return std::nullopt;
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
    return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(r) / 4);
}

std::optional<Text> text_of(const xcb_get_property_reply_t* r, xcb_atom_t utf8) {
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
    Text::Kind kind = Text::Kind::Other;
    if (utf8 != XCB_ATOM_NONE && r->type == utf8) kind = Text::Kind::Utf8;
    else if (r->type == XCB_ATOM_STRING) kind = Text::Kind::Latin1;
    return Text{kind, std::string(bytes_of(r))};
}

struct Asked {
    xcb_window_t id;
    xcb_get_geometry_cookie_t geometry;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t pid, net_name, name, type;
};

}  // namespace

std::optional<std::string> title_of(const std::optional<Text>& net_wm_name, const std::optional<Text>& wm_name) {
    if (net_wm_name && net_wm_name->kind == Text::Kind::Utf8 && text::valid_utf8(net_wm_name->bytes))
        return net_wm_name->bytes;
    if (!wm_name) return std::nullopt;
    switch (wm_name->kind) {
        case Text::Kind::Latin1: {
            std::string out;
            out.reserve(wm_name->bytes.size());
            for (unsigned char b : wm_name->bytes) text::append_utf8(out, b);
            return out;
        }
        case Text::Kind::Utf8:
            if (text::valid_utf8(wm_name->bytes)) return wm_name->bytes;
            return std::nullopt;
        case Text::Kind::Other:
            // Compound text and the like agree with ASCII on ASCII alone.
            if (std::all_of(wm_name->bytes.begin(), wm_name->bytes.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
                return wm_name->bytes;
            return std::nullopt;
    }
    return std::nullopt;
}

xcb_connection_t* Display::get(int& screen) {
    if (!c_) c_ = xcb_connect(nullptr, &screen_);
    screen = screen_;
    return c_;
}

void Display::reset() {
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
}

Waited wait_for_reply(xcb_connection_t* c, unsigned int sequence, Clock::time_point deadline) {
    xcb_flush(c);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, sequence, &reply, &error)) {
            // A broken connection "answers" every request with neither.
            Waited waited{Reply<void>(reply), error ? error->error_code : std::uint8_t{0}, false};
            std::free(error);
            return waited;
        }
        if (xcb_connection_has_error(c)) return {};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return {nullptr, 0, true};
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000))) < 0 && errno != EINTR)
            return {nullptr, 0, true};
    }
}

std::vector<Window> windows(Clock::time_point deadline) {
    Display display;
    return windows(display, deadline);
}

std::vector<Window> windows(Display& display, Clock::time_point deadline) {
    Link link(display, deadline);
    xcb_connection_t* c = link.get();
    if (link.broken()) {
        log::debug(targets::x11, "the X server cannot be reached (error {})", xcb_connection_has_error(c));
        return {};
    }
    const xcb_window_t root = root_of(c, link.screen());
    if (root == XCB_WINDOW_NONE) return {};

    // Asked first, so that its answer is in when the atoms' answers are, and reading it later
    // never waits.
    xcb_prefetch_extension_data(c, &xcb_res_id);
    xcb_intern_atom_cookie_t atom_cookies[AtomCount];
    for (int i = 0; i < AtomCount; ++i)
        atom_cookies[i] = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(atom_names[i])), atom_names[i]);
    xcb_atom_t atoms[AtomCount] = {};
    for (int i = 0; i < AtomCount; ++i)
        if (auto r = link.reply<xcb_intern_atom_reply_t>(atom_cookies[i].sequence)) atoms[i] = r->atom;

    std::vector<xcb_window_t> ids;
    bool managed = false;
    if (atoms[Stacking] != XCB_ATOM_NONE) {
        const auto cookie = xcb_get_property(c, 0, root, atoms[Stacking], XCB_ATOM_WINDOW, 0, list_words);
        if (auto list = words_of(link.reply<xcb_get_property_reply_t>(cookie.sequence).get(), XCB_ATOM_WINDOW)) {
            managed = true;
            ids.assign(list->rbegin(), list->rend());  // the list runs bottom to top
        }
    }
    if (!managed && !link.late()) {
        // No window manager keeps a stacking list: the top-level windows are the root's
        // children, also bottom to top.
        const auto cookie = xcb_query_tree(c, root);
        if (auto tree = link.reply<xcb_query_tree_reply_t>(cookie.sequence)) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            ids.assign(std::make_reverse_iterator(children + xcb_query_tree_children_length(tree.get())),
                       std::make_reverse_iterator(children));
        }
    }

    std::vector<Asked> asked;
    asked.reserve(ids.size());
    const auto property = [&](xcb_window_t w, xcb_atom_t name, xcb_atom_t type, std::uint32_t words) {
        // An atom the server never heard of is on no window; asking for it would be an error.
        if (name == XCB_ATOM_NONE) return xcb_get_property_cookie_t{0};
        return xcb_get_property(c, 0, w, name, type, 0, words);
    };
    for (xcb_window_t w : ids) {
        asked.push_back({w, xcb_get_geometry(c, w), xcb_get_window_attributes(c, w),
                         property(w, atoms[WmPid], XCB_ATOM_CARDINAL, 1),
                         property(w, atoms[NetWmName], XCB_GET_PROPERTY_TYPE_ANY, title_words),
                         property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, title_words),
                         property(w, atoms[WindowType], XCB_ATOM_ATOM, 32)});
    }
    const auto get_property = [&](xcb_get_property_cookie_t cookie) {
        return cookie.sequence == 0 ? Reply<xcb_get_property_reply_t>() : link.reply<xcb_get_property_reply_t>(cookie.sequence);
    };

    std::vector<Window> out;
    std::vector<std::size_t> without_pid;
    for (const Asked& a : asked) {
        const auto geometry = link.reply<xcb_get_geometry_reply_t>(a.geometry.sequence);
        const auto attributes = link.reply<xcb_get_window_attributes_reply_t>(a.attributes.sequence);
        const auto pid = get_property(a.pid);
        const auto net_name = get_property(a.net_name);
        const auto name = get_property(a.name);
        const auto type = get_property(a.type);
        if (!geometry || !attributes) continue;  // gone since it was listed

        Window w;
        w.id = a.id;
        w.width = geometry->width;
        w.height = geometry->height;
        w.on_screen = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // Normal windows and dialogs are ordinary; windows the manager never sees (menus,
        // tooltips) and every other type are not.
        const auto types = words_of(type.get(), XCB_ATOM_ATOM);
        const bool ordinary = types && !types->empty()
                                  ? ((*types)[0] == atoms[TypeNormal] || (*types)[0] == atoms[TypeDialog])
                                  : true;
        w.layer = attributes->override_redirect || !ordinary ? 1 : 0;
        w.title = title_of(text_of(net_name.get(), atoms[Utf8String]), text_of(name.get(), atoms[Utf8String]));
        if (const auto pids = words_of(pid.get(), XCB_ATOM_CARDINAL); pids && !pids->empty() && (*pids)[0] != 0) {
            w.owner_pid = (*pids)[0];
        } else {
            without_pid.push_back(out.size());
        }
        out.push_back(std::move(w));
    }

    // Windows that do not name their process: the X server knows the local client behind them.
    const xcb_query_extension_reply_t* res =
        link.late() || link.broken() || without_pid.empty() ? nullptr : xcb_get_extension_data(c, &xcb_res_id);
    if (res && res->present) {
        std::vector<xcb_res_query_client_ids_cookie_t> cookies;
        for (std::size_t i : without_pid) {
            const xcb_res_client_id_spec_t client{out[i].id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            cookies.push_back(xcb_res_query_client_ids(c, 1, &client));
        }
        for (std::size_t k = 0; k < without_pid.size(); ++k) {
            const auto ids_reply = link.reply<xcb_res_query_client_ids_reply_t>(cookies[k].sequence);
            if (!ids_reply) continue;
            for (auto it = xcb_res_query_client_ids_ids_iterator(ids_reply.get()); it.rem > 0;
                 xcb_res_client_id_value_next(&it)) {
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length == 4) {
                    out[without_pid[k]].owner_pid = *xcb_res_client_id_value_value(it.data);
                    break;
                }
            }
        }
    }
    if (link.late()) {
        log::debug(targets::x11, "the X server did not answer in time");
        return {};
    }
    std::erase_if(out, [](const Window& w) { return w.owner_pid == 0; });
    return out;
}

}  // namespace tarvex::platform::linux::x11
