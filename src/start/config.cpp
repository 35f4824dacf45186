#include "config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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

Result<void> no_doubled_keys(const json::Value& object, std::string_view where) {
    const auto members = object.members();
    for (std::size_t i = 0; i < members.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (members[i].key == members[j].key)
                return Error(fmt::format("the key \"{}\" is given twice{}", members[i].key, where));
    return {};
}

// A member the app does not read, kept to be written back. A value that cannot be written again
// (a number beyond a double's range) is dropped rather than making every later save fail.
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
        } else if (key == "lang") {
            config.lang = TRY(optional_text(value, key));
        } else if (key == "screen") {
            config.screen = TRY(optional_bool(value, key));
        } else if (key == "autoListen") {
            config.auto_listen = TRY(optional_bool(value, key));
        } else if (key == "mic") {
            config.mic = TRY(optional_text(value, key));
        } else {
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
    text("lang", config.lang);
    if (config.screen) w.key("screen").boolean(*config.screen);
    if (config.auto_listen) w.key("autoListen").boolean(*config.auto_listen);
    text("mic", config.mic);
    write_unknown(w, config.unknown);
    w.end_object();
    return std::move(w).finish();
}

Result<void> Config::save(const Config& config, const fs::path& path, std::optional<std::string>& seen) {
    const std::string text = TRY(to_json(config));
    // Another run of the app may be saving its own settings: one replaces the file after the
    // other, never both through the same temporary file.
    const config::FileLock lock = TRY(config::FileLock::take(path));
    const config::FileText current = config::read_file(path);
    const bool valid = current.state == config::FileText::State::Read && from_json(current.text).ok();
    TRY(config::set_aside_if_unusable(path, current, valid));
    if (valid && current.text != seen) TRY(config::set_aside_changed(path));
    TRY(files::write_atomically(path, text));
    seen = text;
    return {};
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

// Renames the file beside itself as "<name>.<why>-<UTC time>", never over another file.
Result<void> set_aside(const fs::path& path, std::string_view why, std::string_view warning) {
    const time_t now = ::time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    const std::string stem = fmt::format("{}.{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z", path.filename().string(), why,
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
            log::warn(target, fmt::runtime(warning), path.string(), aside.string());
            return {};
        }
        if (errno != EEXIST)
            return Error(describe(errno)).context(fmt::format("cannot set {} aside", path.string()));
    }
    return Error(describe(EEXIST)).context(fmt::format("cannot set {} aside", path.string()));
}

}  // namespace

Result<void> set_aside_if_unusable(const fs::path& path, const FileText& current, bool valid) {
    if (current.state == FileText::State::Missing || valid) return {};
    return set_aside(path, "invalid", "{} could not be used, so it is kept as {}");
}

Result<void> set_aside_changed(const fs::path& path) {
    return set_aside(path, "changed", "{} was changed while the app ran, so it is kept as {}");
}

std::vector<LeftOut> leave_out_unusable(std::vector<Account>& accounts) {
    std::vector<LeftOut> left_out;
    std::vector<Account> usable;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        // The address goes into the socket's upgrade request as it is, and into the log.
        if (auto place = links::place(accounts[i].server); !place) {
            log::warn(target, "the saved account \"{}\" is left out: its server address {} cannot be used ({})",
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
