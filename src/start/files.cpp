#include "files.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tarvex::files {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view temporary_mark = ".tmp-";
constexpr std::size_t salt_digits = 8;

bool is_temporary_of(std::string_view name, std::string_view file) {
    if (!name.starts_with(file)) return false;
    name.remove_prefix(file.size());
    if (!name.starts_with(temporary_mark)) return false;
    name.remove_prefix(temporary_mark.size());
    if (name.size() != salt_digits) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string describe(int err) {
    char buffer[256];
    // The GNU form returns the text, which may or may not live in the buffer.
    return strerror_r(err, buffer, sizeof buffer);
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(describe(errno));
        // A regular file that takes nothing and says nothing is full in all but name.
        if (n == 0) return Error(describe(EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> make_folders(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    if (folder.has_parent_path() && folder.parent_path() != folder) TRY(make_folders(folder.parent_path()));
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno != EEXIST) return Error(describe(errno));
        if (!fs::is_directory(folder, ec)) return Error(describe(ENOTDIR));
    }
    return {};
}

Result<fs::path> write_temporary(const fs::path& path, std::string_view content, Folders folders) {
    if (path.empty() || !path.has_filename()) return Error("a file needs a folder");
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (auto made = folders == Folders::Make ? make_folders(folder) : Result<void>(); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", folder.string()));

    // A name of its own, made here and nowhere else: never another writer's file, nor a link
    // that someone left under a name known in advance.
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        std::uint32_t salt = 0;
        if (::getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt))
            salt = static_cast<std::uint32_t>(::getpid()) * 2654435761u + static_cast<std::uint32_t>(attempt);
        temporary = path;
        temporary += fmt::format("{}{:0{}x}", temporary_mark, salt, salt_digits);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Error(describe(errno)).context(fmt::format("cannot write {}", temporary.string()));

    const auto fail = [&](Error error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return error;
    };
    if (auto written = write_all(fd, content); !written) return fail(std::move(written).error());
    // fsync is Linux's full synchronisation: it also flushes the drive's own cache.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail(Error(describe(errno)));
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) return fail(Error(describe(errno)));
    return temporary;
}

Result<void> write_atomically(const fs::path& path, std::string_view content, Folders folders) {
    const fs::path temporary = TRY(write_temporary(path, content, folders));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        Error error = Error(describe(errno)).context(fmt::format("cannot replace {}", path.string()));
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

Result<bool> exchange(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    // EINVAL: a file system that cannot swap (NFS, most FUSE ones); ENOSYS: a kernel before 3.15.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
    return Error(describe(errno)).context(fmt::format("cannot replace {}", b.string()));
}

void remove_stale_temporaries(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string file = path.filename().string();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    DIR* listing = ::fdopendir(dir);
    if (listing == nullptr) {
        ::close(dir);
        return;
    }
    // Only what this user's writer made: a regular file of ours, never a link or someone
    // else's file in a shared folder.
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temporary_of(entry->d_name, file)) continue;
        struct stat st{};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        ::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(listing);
}

Result<void> private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Error(describe(errno)).context(fmt::format("cannot create {}", folder.string()));
    // Someone else may have made that name first, in a folder that everyone can write; and a
    // folder of ours left open to others would let them read or replace what is in it.
    const Error not_ours(fmt::format("{} is not a folder of this user", folder.string()));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) return not_ours;
        return Error(describe(errno)).context(fmt::format("cannot create {}", folder.string()));
    }
    struct stat st{};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    const bool private_now = ours && ((st.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
    const int err = errno;
    ::close(fd);
    if (!ours) return not_ours;
    if (!private_now) return Error(describe(err)).context(fmt::format("cannot make {} private", folder.string()));
    return {};
}

Result<fs::path> runtime_folder() {
    fs::path folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0' && fs::path(runtime).is_absolute())
        folder = fs::path(runtime) / "tarvex-desktop";
    else
        folder = fs::path(fmt::format("/tmp/tarvex-desktop-{}", ::geteuid()));
    TRY(private_folder(folder));
    return folder;
}

}  // namespace tarvex::files
