#include "config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>
#include <algorithm>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.hpp"
#include "json.hpp"
#include "links.hpp"
#include "log.hpp"
#include "text.hpp"

namespace tarvex {

namespace {

namespace fs = std::filesystem;

using files::describe;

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

// A setting's value in the file; false when it is null, which leaves the setting unset.
Result<bool> setting_from(const json::Value& value, std::string_view key, std::string& out) {
    auto text = TRY(optional_text(value, key));
    if (text) out = std::move(*text);
    return text.has_value();
}

Result<bool> setting_from(const json::Value& value, std::string_view key, std::optional<std::string>& out) {
    out = TRY(optional_text(value, key));
    return out.has_value();
}

Result<bool> setting_from(const json::Value& value, std::string_view key, bool& out) {
    const auto flag = TRY(optional_bool(value, key));
    if (flag) out = *flag;
    return flag.has_value();
}

void write_setting(json::Writer& w, std::string_view key, const std::string& value) { w.key(key).string(value); }
void write_setting(json::Writer& w, std::string_view key, bool value) { w.key(key).boolean(value); }
void write_setting(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    if (value) w.key(key).string(*value);
}

// Reads the member `key` into the setting of that name: false when no setting has the name.
Result<bool> read_setting(Config& config, std::string_view key, const json::Value& value) {
    bool known = false;
    std::optional<Error> fault;
    each_setting(
        [&](std::string_view name, auto& field) {
            if (name != key) return;
            known = true;
            auto read = setting_from(value, key, field);
            if (!read)
                fault = read.error();
            else if (*read)
                config.given.insert(name);
        },
        config.settings);
    if (fault) return std::move(*fault);
    return known;
}

Result<void> no_doubled_keys(const json::Value& object, std::string_view where) {
    const auto members = object.members();
    for (std::size_t i = 0; i < members.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (members[i].key == members[j].key)
                return Error(fmt::format("the key \"{}\" is given twice{}", members[i].key, where));
    return {};
}

// A member the app does not read, kept to be written back: compact, with its numbers' text as
// written (a long integer unrounded, one beyond a double's range kept).
void keep_unknown(Unknown& unknown, const json::Member& member) {
    json::Writer w;
    w.value(member.value);
    if (auto text = std::move(w).finish()) unknown.emplace_back(std::string(member.key), std::move(*text));
}

void write_unknown(json::Writer& w, const Unknown& unknown) {
    for (const auto& [key, text] : unknown)
        if (auto document = json::parse(text)) w.key(key).value(document->root());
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
        } else {
            keep_unknown(account.unknown, member);
        }
    }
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
        } else if (!TRY(read_setting(config, key, value))) {
            keep_unknown(config.unknown, member);
        }
    }
    return config;
}

Config Config::load(const fs::path& path, std::optional<std::string>* seen) {
    const config::FileText file = config::read_file(path);
    if (seen != nullptr)
        *seen = file.state == config::FileText::State::Read ? std::optional<std::string>(file.text) : std::nullopt;
    if (file.state == config::FileText::State::Missing) return {};
    if (file.state == config::FileText::State::Unreadable) {
        log::warn(targets::config, "cannot read {} ({}); using the defaults", path.string(), file.why);
        return {};
    }
    auto config = from_json(file.text);
    if (!config) {
        log::warn(targets::config, "{} is not valid ({}); using the defaults", path.string(), config.error().text());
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
            write_unknown(w, account.unknown);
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
    each_setting(
        [&](std::string_view key, const auto& value) {
            if (config.given.contains(key)) write_setting(w, key, value);
        },
        config.settings);
    write_unknown(w, config.unknown);
    w.end_object();
    return std::move(w).finish();
}

void Config::keep(const Settings& chosen, const Given& kept) {
    each_setting(
        [&](std::string_view key, auto& field, const auto& value) {
            if (kept.contains(key)) return;
            field = value;
            given.insert(key);
        },
        settings, chosen);
}

Result<std::vector<SetAside>> Config::save(const Config& config, const fs::path& path, std::optional<std::string>& seen) {
    const std::string text = TRY(to_json(config));
    // Another run of the app may be saving its own settings: one replaces the file after the
    // other, never both through the same temporary file.
    const config::FileLock lock = TRY(config::FileLock::take(path));
    const config::FileText current = config::read_file(path);
    auto kept = TRY(config::replace(path, text, current, [&](const config::FileText& found) {
        using config::Version;
        if (found.state == config::FileText::State::Missing) return Version::Ours;
        if (found.state != config::FileText::State::Read || !from_json(found.text).ok()) return Version::Unusable;
        return found.text == seen || found.text == text ? Version::Ours : Version::Changed;
    }));
    seen = text;
    return kept;
}

namespace config {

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
    if (auto made = files::make_folders(folder); !made)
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
    files::remove_stale_temporaries(file);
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

namespace {

std::string_view kind_of(Version version) { return version == Version::Changed ? "changed" : "invalid"; }

// "<name>.<kind>-": the start of every set-aside name of that kind.
std::string aside_prefix(const fs::path& path, std::string_view kind) {
    return fmt::format("{}.{}-", path.filename().string(), kind);
}

// The n-th name beside `path` for a version of this kind set aside now: "<name>.<kind>-<UTC
// time>", then with "-2", "-3", … for more within the same second.
fs::path aside_name(const fs::path& path, std::string_view kind, int n) {
    const time_t now = ::time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    std::string name = fmt::format("{}{:04}{:02}{:02}T{:02}{:02}{:02}Z", aside_prefix(path, kind), utc.tm_year + 1900,
                                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (n > 1) name += fmt::format("-{}", n);
    return path.parent_path() / name;
}

constexpr int most_names = 1000;

void warn_kept(const fs::path& path, Version version, const fs::path& aside) {
    if (version == Version::Changed)
        log::warn(targets::config, "{} was changed while the app ran, so it is kept as {}", path.string(), aside.string());
    else
        log::warn(targets::config, "{} could not be used, so it is kept as {}", path.string(), aside.string());
}

// What stands at `path` kept under a free set-aside name while it stays where it is: a second
// name for the same file, else (a file system without them) a copy of the text read. None
// when neither can be made (a folder stands there): the swap then moves it aside.
struct Beside {
    SetAside kept;
    dev_t dev = 0;
    ino_t ino = 0;
    bool same_file = false;
};
Result<std::optional<Beside>> keep_beside(const fs::path& path, Version version, const FileText& current) {
    const std::string_view kind = kind_of(version);
    for (int n = 1; n < most_names; ++n) {
        const fs::path aside = aside_name(path, kind, n);
        Beside beside{SetAside{aside, version == Version::Changed}};
        if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), 0) == 0) {
            struct stat st{};
            if (::lstat(aside.c_str(), &st) == 0) {
                beside.dev = st.st_dev;
                beside.ino = st.st_ino;
                beside.same_file = true;
            }
            return std::optional<Beside>(std::move(beside));
        }
        if (errno == EEXIST) continue;
        if (errno == ENOENT) return std::optional<Beside>();  // gone meanwhile: the swap sees what came instead
        if (current.state != FileText::State::Read) return std::optional<Beside>();
        const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return Error(describe(errno)).context(fmt::format("cannot keep {} as {}", path.string(), aside.string()));
        auto written = files::write_all(fd, current.text);
        if (written && ::fsync(fd) != 0) written = Error(describe(errno));
        ::close(fd);
        if (!written) {
            ::unlink(aside.c_str());
            return std::move(written).error().context(fmt::format("cannot keep {} as {}", path.string(), aside.string()));
        }
        return std::optional<Beside>(std::move(beside));
    }
    return Error(describe(EEXIST)).context(fmt::format("cannot keep {} aside", path.string()));
}

// Renames `from` to a free set-aside name of `path`, never over another file.
Result<fs::path> move_aside(const fs::path& from, const fs::path& path, Version version) {
    for (int n = 1; n < most_names; ++n) {
        const fs::path aside = aside_name(path, kind_of(version), n);
        int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        // A file system that cannot refuse to replace: the writers of this file hold its lock,
        // so a name that is free now stays free.
        struct stat st{};
        if (moved != 0 && errno == EINVAL)
            moved = ::lstat(aside.c_str(), &st) == 0 ? (errno = EEXIST, -1) : ::rename(from.c_str(), aside.c_str());
        if (moved == 0) return aside;
        if (errno != EEXIST) return Error(describe(errno)).context(fmt::format("cannot keep {} aside", path.string()));
    }
    return Error(describe(EEXIST)).context(fmt::format("cannot keep {} aside", path.string()));
}

// Of the set-aside copies of this kind beside `path`, only the newest `kept_copies` stay: by
// the time in their names, then their number within that second. Folders are left alone, and
// so are the copies just kept (`now`), whatever their names say after a clock went back.
void prune(const fs::path& path, std::string_view kind, const std::vector<SetAside>& now) {
    const std::string prefix = aside_prefix(path, kind);
    struct Copy {
        std::string stamp;
        unsigned long n;
        std::string name;
    };
    std::vector<Copy> copies;
    std::error_code ec;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        constexpr std::size_t stamp_size = 16;  // 20260301T090507Z
        if (rest.size() < stamp_size || rest[stamp_size - 1] != 'Z') continue;
        const std::string_view tail = rest.substr(stamp_size);
        unsigned long n = 1;
        if (!tail.empty()) {
            if (tail.size() < 2 || tail.size() > 6 || tail[0] != '-' ||
                tail.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
                continue;
            n = std::stoul(std::string(tail.substr(1)));
        }
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        copies.push_back(Copy{std::string(rest.substr(0, stamp_size)), n, name});
    }
    if (copies.size() <= kept_copies) return;
    std::sort(copies.begin(), copies.end(),
              [](const Copy& a, const Copy& b) { return std::tie(a.stamp, a.n) > std::tie(b.stamp, b.n); });
    for (std::size_t i = kept_copies; i < copies.size(); ++i) {
        const fs::path old = folder / copies[i].name;
        if (std::none_of(now.begin(), now.end(), [&](const SetAside& one) { return one.path == old; }))
            ::unlink(old.c_str());
    }
}

}  // namespace

Result<std::vector<SetAside>> replace(const fs::path& path, std::string_view text, const FileText& current,
                                      const std::function<Version(const FileText&)>& version) {
    // The new file is whole on disk before anything else changes: a full disk stops here.
    const fs::path temporary = TRY(files::write_temporary(path, text));
    const auto drop = [&](Error error) -> Error {
        ::unlink(temporary.c_str());
        return error;
    };
    std::vector<SetAside> kept;

    // What the user has there is kept beside it before the new file takes its place: a kill at
    // any moment after leaves it there under that name.
    std::optional<Beside> beside;
    if (const Version found = version(current); found != Version::Ours) {
        auto made = keep_beside(path, found, current);
        if (!made) return drop(std::move(made).error());
        beside = std::move(*made);
        if (beside) {
            warn_kept(path, found, beside->kept.path);
            kept.push_back(beside->kept);
        }
    }

    // Swapped in one step: the file stays whole at every moment, and whatever stood there at
    // that moment (an edit made since the read too) comes out under the temporary name.
    bool swapped = false;
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        // A file system that cannot refuse to replace (EINVAL) and nothing there: a plain rename.
        struct stat there{};
        const bool absent = err == EINVAL && ::lstat(path.c_str(), &there) != 0 && errno == ENOENT;
        if (err != EEXIST && err != EINVAL)
            return drop(Error(describe(err)).context(fmt::format("cannot replace {}", path.string())));
        auto exchanged = absent ? Result<bool>(false) : files::exchange(temporary, path);
        if (!exchanged) return drop(std::move(exchanged).error());
        // A file system that cannot swap: replaced in one step all the same, after the look
        // above; only an edit made within the last moment of that look goes unseen.
        if (!*exchanged && ::rename(temporary.c_str(), path.c_str()) != 0)
            return drop(Error(describe(errno)).context(fmt::format("cannot replace {}", path.string())));
        swapped = *exchanged;
    }

    if (swapped) {
        struct stat st{};
        const bool same_file = beside && beside->same_file && ::lstat(temporary.c_str(), &st) == 0 &&
                               st.st_dev == beside->dev && st.st_ino == beside->ino;
        const FileText out = same_file ? FileText{} : read_file(temporary);
        const bool copied = beside && !beside->same_file && out.state == FileText::State::Read &&
                            current.state == FileText::State::Read && out.text == current.text;
        const Version found = same_file || copied ? Version::Ours : version(out);
        if (found == Version::Ours) {
            ::unlink(temporary.c_str());
        } else if (auto aside = move_aside(temporary, path, found)) {
            warn_kept(path, found, *aside);
            kept.push_back(SetAside{*aside, found == Version::Changed});
        } else {
            // Swapped back: the version that came in meanwhile stays where it was.
            (void)files::exchange(temporary, path);
            return drop(std::move(aside).error());
        }
    }
    for (const SetAside& one : kept) prune(path, one.changed ? "changed" : "invalid", kept);
    return kept;
}

std::vector<LeftOut> leave_out_unusable(std::vector<Account>& accounts) {
    std::vector<LeftOut> left_out;
    std::vector<Account> usable;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        // The address goes into the socket's upgrade request as it is, and into the log.
        if (auto place = links::place(accounts[i].server); !place) {
            log::warn(targets::config, "the saved account \"{}\" is left out: its server address {} cannot be used ({})",
                      // Older versions named an account after its address as it was given.
                      links::without_userinfo(accounts[i].name), links::without_userinfo(accounts[i].server),
                      place.error().message());
            left_out.push_back(LeftOut{i, std::move(accounts[i])});
        } else {
            usable.push_back(std::move(accounts[i]));
        }
    }
    accounts = std::move(usable);
    return left_out;
}

std::vector<Account> with_left_out(std::vector<Account> accounts, const std::vector<LeftOut>& left_out) {
    for (const LeftOut& out : left_out)
        accounts.insert(accounts.begin() + static_cast<std::ptrdiff_t>(std::min(out.at, accounts.size())), out.account);
    return accounts;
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
    return TRY(files::runtime_folder()) / "tokens.json";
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
