// Downloads started in the main view: saved under a free name in the user's Downloads folder,
// handed to the browser, or refused; their end is logged and notified.
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "log.hpp"
#include "text.hpp"
#include "window_parts.hpp"

namespace tarvex::ui::window_parts {

namespace {

// A path component as text, with U+FFFD for bytes that are not UTF-8.
std::string as_text(std::string_view bytes) {
    // Well-formed sequences are copied unchanged, and each byte that does not decode becomes one
    // U+FFFD. For example, a, 0xFF, b gives a, U+FFFD, b.
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t at = pos;
        if (auto cp = text::decode(bytes, pos)) {
            out.append(bytes.substr(at, pos - at));
        } else {
            text::append_utf8(out, U'\uFFFD');
            ++pos;
        }
    }
    return out;
}

// The last component of a path when it is a plain name.
std::optional<std::string> plain_name(const std::filesystem::path& path) {
    // An empty last component, as a path ending in a slash has, or a dot entry gives no name.
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return as_text(name);
}

// symlink_status does not follow the link, so a dangling symlink counts as taken. Any failure to
// look the path up counts as free.
bool exists(const std::string& path) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    return !ec;
}

}  // namespace

// The configured folder wins. Without one, home gives home/Downloads, so /home/u gives
// /home/u/Downloads. With neither, downloads stays empty.
Folders folders_of(std::optional<std::string> configured, std::optional<std::string> home, std::string temp) {
    Folders folders{std::move(configured), std::move(home), std::move(temp)};
    if (!folders.downloads && folders.home) folders.downloads = (std::filesystem::path(*folders.home) / "Downloads").string();
    return folders;
}

Folders system_folders() {
    std::optional<std::string> configured;
    std::optional<std::string> home;
    // Empty strings count as unset, and temp falls back to /tmp.
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d) configured = d;
    if (const char* h = g_get_home_dir(); h && *h) home = h;
    const char* t = g_get_tmp_dir();
    return folders_of(std::move(configured), std::move(home), t && *t ? t : "/tmp");
}

// A stated length is checked only under no coding or identity. For example, 1000 stated under gzip
// counts as whole, while 999 received under identity does not. Receiving more than stated counts
// as whole.
bool whole(std::uint64_t received, std::optional<std::uint64_t> stated, std::string_view coding) {
    const std::string_view c = text::trim(coding);
    if (!stated || !(c.empty() || text::ascii_iequals(c, "identity"))) return true;
    return received >= *stated;
}

// Tries the downloads folder, then the proposed path's parent when it is absolute, then home, then
// temp. With no downloads folder, /var/x/f.zip gives /var/x and a bare f.zip gives home.
std::string folder_for(const Folders& folders, std::string_view proposed) {
    if (folders.downloads) return *folders.downloads;
    const std::string parent = std::filesystem::path(proposed).parent_path().string();
    if (!parent.empty() && parent.front() == '/') return parent;
    if (folders.home) return *folders.home;
    return folders.temp;
}

// Tries the plain path first, then "stem (n)extension" for n from 1, split as
// downloads::split_extension gives. The 64-bit n lets the loop end at the 32-bit bound, and if
// every candidate is taken, the plain path comes back.
std::string unique_path(std::string_view folder, std::string_view name,
                        const std::function<bool(const std::string&)>& taken) {
    const std::filesystem::path dir{std::string(folder)};
    std::string plain = (dir / std::string(name)).string();
    if (!taken(plain)) return plain;
    const auto [stem, extension] = downloads::split_extension(name);
    for (std::uint64_t n = 1; n <= std::numeric_limits<std::uint32_t>::max(); ++n) {
        std::string candidate = (dir / fmt::format("{} ({}){}", stem, n, extension)).string();
        if (!taken(candidate)) return candidate;
    }
    return plain;
}

// An empty folders function falls back to system_folders, which started calls anew for each
// download.
Downloads::Downloads(SharedStatus shared, Notifier notify, Opener open, std::function<Folders()> folders)
    : shared_(std::move(shared)),
      notify_(std::move(notify)),
      open_(std::move(open)),
      folders_(folders ? std::move(folders) : std::function<Folders()>(system_folders)) {}

// Two gates apply in turn: downloads::permitted with the click and the asker, then the per-page
// burst limit. RefuseAndTell notifies, then falls through to be logged as a refusal.
bool Downloads::admitted(std::string_view address, const Asked& asked) {
    if (!downloads::permitted(address, asked.gesture, asked.asker, app_of(*shared_), base)) {
        log::warn(targets::window, "refused a download that no click started: {}", clip(address, 120));
        return false;
    }
    switch (burst_.admit(asked.page, asked.now)) {
    case Burst::Verdict::Take:
        return true;
    case Burst::Verdict::RefuseAndTell:
        if (notify_) {
            const downloads::Notice notice = downloads::refused_burst();
            notify_(notice.title, notice.body);
        }
        [[fallthrough]];
    case Burst::Verdict::Refuse:
        log::warn(targets::window, "refused a download of {}: more than {} a minute from {}", clip(address, 120),
                  Burst::per_minute, clip(asked.page, 120));
        return false;
    }
    // Reached only by a Verdict value outside the named ones.
    return false;
}

// Returns the path to save to, or nullopt when the address went to the browser or was refused.
std::optional<std::string> Downloads::started(std::string_view address, std::string_view proposed) {
    switch (downloads::download(address, app_of(*shared_), base)) {
    case DownloadChoice::Browser:
        open_outside(address, open_);
        return std::nullopt;
    case DownloadChoice::Refuse:
        log::warn(targets::window, "refused a download of {}", clip(address, 120));
        return std::nullopt;
    case DownloadChoice::Save:
        break;
    }
    const std::string name = plain_name(std::filesystem::path(std::string(proposed))).value_or(std::string{});
    const std::string folder = folder_for(folders_(), proposed);
    std::error_code ec;
    // A folder that cannot be made is only logged, and the download goes on with it.
    std::filesystem::create_directories(folder, ec);
    if (ec) log::warn(targets::window, "could not make {}: {}", folder, ec.message());

    // A path counts as taken when it exists on disk or another running download writes it, so two
    // saves of one name get different files. begin notes the destination under the address for
    // ended.
    std::string destination = unique_path(folder, downloads::file_name(name), [&](const std::string& path) {
        return exists(path) || saving_.writes(path);
    });
    saving_.begin(std::string(address), destination);
    log::info(targets::window, "downloading {}", destination);
    return destination;
}

void Downloads::ended(std::string_view address, std::optional<std::string_view> path, bool ok) {
    const std::optional<std::string> noted = saving_.end(address);
    // A download with nothing noted and no Save choice is not reported.
    if (!noted && downloads::download(address, app_of(*shared_), base) != DownloadChoice::Save) return;

    std::optional<std::filesystem::path> file;
    // The engine's path wins over the noted one. For example, /home/u/Dl/f.zip makes the notice
    // name f.zip in Dl.
    if (path && !path->empty()) file = std::filesystem::path(std::string(*path));
    else if (noted) file = std::filesystem::path(*noted);

    std::optional<std::string> name;
    std::string folder = "Downloads";
    if (file) {
        name = plain_name(*file);
        if (auto parent = plain_name(file->parent_path())) folder = *parent;
    }
    if (ok) {
        log::info(targets::window, "downloaded {}", file ? file->string() : std::string("?"));
    } else {
        log::warn(targets::window, "a download failed: {}", clip(address, 120));
        // What was written of it is no file of the user's: left, a part would pass for the whole.
        if (noted) {
            std::error_code ec;
            std::filesystem::remove(*noted, ec);
        }
    }

    const downloads::Notice notice = downloads::ended(name, folder, ok);
    if (notify_) notify_(clip(notice.title, 240), clip(notice.body, 240));
}

}  // namespace tarvex::ui::window_parts
