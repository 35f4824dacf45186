/*
 * Gives the app its desktop identity and turns its mark into window icons. take_identity sets the
 * program name and class to the app id, and sets the name shown. mark_picture renders the mark's
 * SVG as a square picture of a requested size through a GdkPixbuf loader. set_window_icons gathers
 * those pictures into the window's icon list, or uses the tray's drawn picture when none can be
 * made.
 */
#include "identity.hpp"

#include <string>

#include "app_mark.hpp"
#include "icon.hpp"
#include "log.hpp"

namespace tarvex::ui {

namespace {
// The window's share of the mark's sizes: what window lists and task switchers ask for.
constexpr int window_sizes[] = {16, 32, 48, 64, 128, 256};
}  // namespace

void take_identity() {
    const std::string id(app_id);
    g_set_prgname(id.c_str());
    gdk_set_program_class(id.c_str());
    g_set_application_name("Corvale");
}

Result<Owned<GdkPixbuf>> mark_picture(int size) {
    const std::string svg = TRY(app_mark::svg());
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
    if (loader == nullptr) {
        Error failed(fmt::format("no SVG reader: {}", error != nullptr ? error->message : "unknown"));
        g_clear_error(&error);
        return failed;
    }
    gdk_pixbuf_loader_set_size(loader, size, size);
    // close runs only after a successful write; closing ends the parse so that the loader's
    // picture exists.
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &error) &&
                      gdk_pixbuf_loader_close(loader, &error);
    if (!read) {
        Error failed(fmt::format("the mark cannot be drawn: {}", error != nullptr ? error->message : "unknown"));
        g_clear_error(&error);
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return failed;
    }
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its picture, so a reference is taken before the loader is released, letting
    // the picture outlive it.
    Owned<GdkPixbuf> owned(picture != nullptr ? GDK_PIXBUF(g_object_ref(picture)) : nullptr);
    g_object_unref(loader);
    if (!owned) return Error("the mark cannot be drawn");
    return owned;
}

void set_window_icons(GtkWindow* window) {
    GList* list = nullptr;
    for (int size : window_sizes) {
        auto picture = mark_picture(size);
        if (!picture) {
            log::debug(targets::tray, "the window's icon is the tray's picture: {}", picture.error().text());
            // The first failure ends the loop; sizes drawn before it stay in the list.
            break;
        }
        list = g_list_append(list, g_object_ref(picture->get()));
    }
    if (list == nullptr) {
        icon::Picture drawn = icon::draw(IconState::Ready);
        GBytes* bytes = g_bytes_new(drawn.data(), drawn.size());
        // Raw pixels with alpha, 8 bits a channel, in rows of icon::size * 4 bytes: at a size of
        // 32, each row is 128 bytes.
        list = g_list_append(list, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon::size, icon::size,
                                                             icon::size * 4));
        g_bytes_unref(bytes);
    }
    gtk_window_set_icon_list(window, list);
    g_list_free_full(list, g_object_unref);
}

}  // namespace tarvex::ui
