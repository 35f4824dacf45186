#include "config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json.hpp"
#include "links.hpp"
#include "log.hpp"
#include "text.hpp"

namespace tarvex {

namespace {

namespace fs = std::filesystem;

std::string describe(int err) {
    char buffer[256];
    // The GNU form returns the text, which may or may not live in the buffer.
    return strerror_r(err, buffer, sizeof buffer);
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> home_folder() {
    if (auto home = env("HOME")) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

// A base folder from its XDG variable (absolute paths only, as the XDG rules say), else from
// the home folder.
std::optional<fs::path> base_folder(const char* variable, const char* below_home, std::optional<std::string>& home,
                                    bool& home_read) {
    if (auto value = env(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
    if (!home_read) {
        home = home_folder();
        home_read = true;
    }
    if (!home) return std::nullopt;
    return fs::path(*home) / below_home;
}

Result<std::optional<std::string>> optional_text(const json::Value& value, std::string_view key) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return Error(fmt::format("\"{}\" must be a string or null, not {}", key, value.kind_name()));
    return std::optional<std::string>(value.string());
}

Result<std::optional<bool>> optional_bool(const json::Value& value, std::string_view key) {
    if (value.is_null()) return std::optional<bool>();
    if (!value.is_bool()) return Error(fmt::format("\"{}\" must be true, false or null, not {}", key, value.kind_name()));
    return std::optional<bool>(value.boolean());
}

Result<void> no_doubled_keys(const json::Value& object, std::string_view where) {
    const auto members = object.members();
    for (std::size_t i = 0; i < members.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (members[i].key == members[j].key)
                return Error(fmt::format("the key \"{}\" is given twice{}", members[i].key, where));
    return {};
}

Result<Account> account_from(const json::Value& value, std::size_t index) {
    const std::string where = fmt::format(" in account {}", index + 1);
    if (!value.is_object()) return Error(fmt::format("account {} must be an object, not {}", index + 1, value.kind_name()));
    TRY(no_doubled_keys(value, where));
    Account account;
    for (const json::Member& member : value.members()) {
        std::string* field = member.key == "name"     ? &account.name
                             : member.key == "server" ? &account.server
                             : member.key == "web"    ? &account.web
                                                      : nullptr;
        if (field != nullptr) {
            if (!member.value.is_string())
                return Error(fmt::format("\"{}\"{} must be a string, not {}", member.key, where, member.value.kind_name()));
            *field = member.value.string();
        } else if (member.key == "project") {
            account.project = TRY(optional_text(member.value, "project"));
        }
    }
    // The server's address goes into the socket's upgrade request as it is.
    if (links::has_blank_or_control(account.server))
        return Error(fmt::format("\"server\"{} cannot hold spaces or control characters", where));
    return account;
}

}  // namespace

Result<Paths> Paths::find() {
    std::optional<std::string> home;
    bool home_read = false;
    auto config = base_folder("XDG_CONFIG_HOME", ".config", home, home_read);
    auto data = base_folder("XDG_DATA_HOME", ".local/share", home, home_read);
    auto cache = base_folder("XDG_CACHE_HOME", ".cache", home, home_read);
    if (!config || !data) return Error("there is no home folder to keep Corvale's settings in");
    // Without a home, only the data folder's own is left for the cache.
    return Paths{*config / "tarvex-desktop", *data / "tarvex-desktop",
                 cache ? *cache / "tarvex-desktop" : *data / "tarvex-desktop" / "cache"};
}

Result<Config> Config::from_json(std::string_view text) {
    const json::Document document = TRY(json::parse(text));
    const json::Value& root = document.root();
    if (!root.is_object()) return Error(fmt::format("the settings must be an object, not {}", root.kind_name()));
    TRY(no_doubled_keys(root, ""));
    Config config;
    for (const json::Member& member : root.members()) {
        const std::string_view key = member.key;
        const json::Value& value = member.value;
        if (key == "accounts") {
            if (!value.is_array()) return Error(fmt::format("\"accounts\" must be an array, not {}", value.kind_name()));
            for (std::size_t i = 0; i < value.items().size(); ++i) config.accounts.push_back(TRY(account_from(value.items()[i], i)));
        } else if (key == "account") {
            config.account = TRY(optional_text(value, key));
        } else if (key == "server") {
            config.server = TRY(optional_text(value, key));
        } else if (key == "web") {
            config.web = TRY(optional_text(value, key));
        } else if (key == "project") {
            config.project = TRY(optional_text(value, key));
        } else if (key == "lang") {
            config.lang = TRY(optional_text(value, key));
        } else if (key == "screen") {
            config.screen = TRY(optional_bool(value, key));
        } else if (key == "autoListen") {
            config.auto_listen = TRY(optional_bool(value, key));
        } else if (key == "mic") {
            config.mic = TRY(optional_text(value, key));
        }
    }
    return config;
}

Config Config::load(const fs::path& path) {
    const config::FileText file = config::read_file(path);
    if (file.state == config::FileText::State::Missing) return {};
    if (file.state == config::FileText::State::Unreadable) {
        log::warn(config::target, "cannot read {} ({}); using the defaults", path.string(), file.why);
        return {};
    }
    auto config = from_json(file.text);
    if (!config) {
        log::warn(config::target, "{} is not valid ({}); using the defaults", path.string(), config.error().text());
        return {};
    }
    return std::move(config).value();
}

Result<std::string> Config::to_json(const Config& config) {
    json::Writer w(true);
    w.begin_object();
    if (!config.accounts.empty()) {
        w.key("accounts").begin_array();
        for (const Account& account : config.accounts) {
            w.begin_object();
            w.key("name").string(account.name);
            w.key("server").string(account.server);
            w.key("web").string(account.web);
            if (account.project) w.key("project").string(*account.project);
            w.end_object();
        }
        w.end_array();
    }
    const auto text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) w.key(key).string(*value);
    };
    text("account", config.account);
    text("server", config.server);
    text("web", config.web);
    text("project", config.project);
    text("lang", config.lang);
    if (config.screen) w.key("screen").boolean(*config.screen);
    if (config.auto_listen) w.key("autoListen").boolean(*config.auto_listen);
    text("mic", config.mic);
    w.end_object();
    return std::move(w).finish();
}

Result<void> Config::save(const Config& config, const fs::path& path) {
    const std::string text = TRY(to_json(config));
    // Another run of the app may be saving its own settings: one replaces the file after the
    // other, never both through the same temporary file.
    const config::FileLock lock = TRY(config::FileLock::take(path));
    const config::FileText current = config::read_file(path);
    const bool valid = current.state == config::FileText::State::Read && from_json(current.text).ok();
    TRY(config::set_aside_if_unusable(path, current, valid));
    return config::write_atomically(path, text);
}

namespace config {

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

FileText read_file(const fs::path& path) {
    FileText out;
    const auto unreadable = [&](std::string why) {
        out.state = FileText::State::Unreadable;
        out.why = std::move(why);
        return out;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st{};
        if (err == ENOENT && ::lstat(path.c_str(), &st) == 0) return unreadable("a link to nothing");
        if (err == ENOENT) return out;
        return unreadable(describe(err));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return unreadable(describe(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return unreadable("not a regular file");
    }
    const std::string too_large = fmt::format("larger than {} bytes", largest_file);
    if (static_cast<std::uint64_t>(st.st_size) > largest_file) {
        ::close(fd);
        return unreadable(too_large);
    }
    // It may grow while it is read: one byte past the limit is enough to tell.
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    int err = 0;
    while (text.size() <= largest_file) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (err != 0) return unreadable(describe(err));
    if (text.size() > largest_file) return unreadable(too_large);
    if (!text::valid_utf8(text)) return unreadable("the file is not UTF-8 text");
    out.state = FileText::State::Read;
    out.text = std::move(text);
    return out;
}

namespace {

// The lock of `file`, waited for or not; none when not waiting and another holds it.
Result<std::optional<int>> lock_of(const fs::path& file, bool wait) {
    if (file.empty() || !file.has_filename()) return Error("a file needs a folder");
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (auto made = make_folders(folder); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", folder.string()));
    fs::path name = file;
    name += ".lock";
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return Error(describe(errno)).context(fmt::format("cannot lock {}", name.string()));
    while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::optional<int>();
        return Error(describe(err)).context(fmt::format("cannot lock {}", name.string()));
    }
    return std::optional<int>(fd);
}

}  // namespace

Result<FileLock> FileLock::take(const fs::path& file) {
    const std::optional<int> fd = TRY(lock_of(file, true));
    return FileLock(*fd);
}

Result<std::optional<FileLock>> FileLock::try_take(const fs::path& file) {
    const std::optional<int> fd = TRY(lock_of(file, false));
    if (!fd) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(*fd));
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

Result<void> set_aside_if_unusable(const fs::path& path, const FileText& current, bool valid) {
    if (current.state == FileText::State::Missing || valid) return {};
    const time_t now = ::time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    const std::string stem = fmt::format("{}.invalid-{:04}{:02}{:02}T{:02}{:02}{:02}Z", path.filename().string(),
                                         utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                         utc.tm_sec);
    for (int n = 1; n < 1000; ++n) {
        const fs::path aside = path.parent_path() / (n == 1 ? stem : fmt::format("{}-{}", stem, n));
        int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        // A file system that cannot refuse to replace: the writers of this file hold its lock,
        // so a name that is free now stays free.
        struct stat st{};
        if (moved != 0 && errno == EINVAL)
            moved = ::lstat(aside.c_str(), &st) == 0 ? (errno = EEXIST, -1) : ::rename(path.c_str(), aside.c_str());
        if (moved == 0) {
            log::warn(target, "{} could not be used, so it is kept as {}", path.string(), aside.string());
            return {};
        }
        if (errno != EEXIST)
            return Error(describe(errno)).context(fmt::format("cannot set {} aside", path.string()));
    }
    return Error(describe(EEXIST)).context(fmt::format("cannot set {} aside", path.string()));
}

Result<void> write_atomically(const fs::path& path, std::string_view content) {
    if (path.empty() || !path.has_filename()) return Error("a file needs a folder");
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (auto made = make_folders(folder); !made)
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
        temporary += fmt::format(".tmp-{:08x}", salt);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Error(describe(errno)).context(fmt::format("cannot write {}", temporary.string()));

    const auto fail = [&](Error error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return error;
    };
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error(describe(errno)));
        if (n == 0) return fail(Error("failed to write the whole content"));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // fsync is Linux's full synchronisation: it also flushes the drive's own cache.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail(Error(describe(errno)));
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) return fail(Error(describe(errno)));
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(Error(describe(errno)).context(fmt::format("cannot replace {}", path.string())));
    return {};
}

Result<std::map<std::string, std::string>> tokens_from_json(std::string_view text) {
    const json::Document document = TRY(json::parse(text));
    const json::Value& root = document.root();
    if (!root.is_object()) return Error(fmt::format("the tokens must be an object, not {}", root.kind_name()));
    std::map<std::string, std::string> tokens;
    for (const json::Member& member : root.members()) {
        if (!member.value.is_string())
            return Error(fmt::format("the token of \"{}\" must be a string, not {}", member.key, member.value.kind_name()));
        tokens[std::string(member.key)] = member.value.string();
    }
    return tokens;
}

std::map<std::string, std::string> read_tokens(const fs::path& path) {
    const FileText file = read_file(path);
    if (file.state != FileText::State::Read) return {};
    auto tokens = tokens_from_json(file.text);
    if (!tokens) return {};
    return std::move(tokens).value();
}

Result<fs::path> token_file(const std::optional<Paths>& paths) {
    if (paths) return paths->config_dir / "tokens.json";
    fs::path folder;
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute())
        folder = fs::path(*runtime) / "tarvex-desktop";
    else
        folder = fs::path(fmt::format("/tmp/tarvex-desktop-{}", geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Error(describe(errno)).context(fmt::format("cannot create {}", folder.string()));
    // Someone else may have made that name first, in a folder that everyone can write; and a
    // folder of ours left open to others would let them read or replace the tokens.
    const Error not_ours(fmt::format("{} is not a folder of this user", folder.string()));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) return not_ours;
        return Error(describe(errno)).context(fmt::format("cannot create {}", folder.string()));
    }
    struct stat st{};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    const bool private_now = ours && ((st.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
    const int err = errno;
    ::close(fd);
    if (!ours) return not_ours;
    if (!private_now) return Error(describe(err)).context(fmt::format("cannot make {} private", folder.string()));
    return folder / "tokens.json";
}

}  // namespace config

namespace start {

Result<Account> account_for(std::string_view server, const std::optional<std::string>& web,
                            const std::optional<std::string>& project) {
    Place place = TRY(links::place(server));
    Account account;
    account.name = std::move(place.name);
    // The built-in server's host lies under the product's own domain, where a typed name would
    // become "<name>-api"; the default account must keep the default address itself, or it would
    // connect elsewhere and never find a token kept under the former default address.
    account.server = links::socket_url(server) == links::default_socket ? std::string(links::default_socket)
                                                                         : std::move(place.socket);
    account.web = web ? links::web_base(*web) : std::move(place.web);
    account.project = project;
    return account;
}

}  // namespace start

}  // namespace tarvex
