// Writes the app's mark into an icon theme's folder: scalable/apps/ID.svg and NxN/apps/ID.png
// for each size. Run by the build; the install copies the folder into hicolor.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_mark.hpp"
#include "identity.hpp"

namespace fs = std::filesystem;
using namespace tarvex;

// Takes exactly one argument, the theme's folder. The exit status is 2 for a wrong call, 1 when a
// picture cannot be made or saved, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path top = argv[1];
    const std::string id(ui::app_id);
    auto svg = app_mark::svg();
    if (!svg) {
        std::fprintf(stderr, "%s: %s\n", argv[0], svg.error().text().c_str());
        return 1;
    }
    fs::create_directories(top / "scalable" / "apps");
    // Written in binary mode, so the SVG's bytes go out unchanged.
    std::ofstream(top / "scalable" / "apps" / (id + ".svg"), std::ios::binary) << *svg;
    for (int size : app_mark::sizes) {
        auto picture = ui::mark_picture(size);
        if (!picture) {
            std::fprintf(stderr, "%s: %s\n", argv[0], picture.error().text().c_str());
            return 1;
        }
        // For example, size 48 gives TOP/48x48/apps/ID.png.
        const fs::path folder = top / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        fs::create_directories(folder);
        const std::string file = (folder / (id + ".png")).string();
        GError* error = nullptr;
        // On failure gdk_pixbuf_save fills `error`, which is freed once its message is printed.
        // The loop stops at the first size that fails and leaves the files already written in
        // place.
        if (!gdk_pixbuf_save(picture->get(), file.c_str(), "png", &error, nullptr)) {
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], file.c_str(), error->message);
            g_error_free(error);
            return 1;
        }
    }
    return 0;
}
