#include "config.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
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

struct FileText {
    int err = 0;  // 0: read; otherwise the system's error
    bool utf8 = true;
    std::string text;
};

FileText read_file(const fs::path& path) {
    FileText out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.err = errno;
        return out;
    }
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.err = errno;
            break;
        }
        if (n == 0) break;
        out.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (out.err == 0) out.utf8 = text::valid_utf8(out.text);
    return out;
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
    return account;
}

}  // namespace

Result<Paths> Paths::find() {
    std::optional<std::string> home;
    bool home_read = false;
    auto config = base_folder("XDG_CONFIG_HOME", ".config", home, home_read);
    auto data = base_folder("XDG_DATA_HOME", ".local/share", home, home_read);
    if (!config || !data) return Error("there is no home folder to keep Corvale's settings in");
    return Paths{*config / "tarvex-desktop", *data / "tarvex-desktop"};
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
    const FileText file = read_file(path);
    if (file.err == ENOENT) return {};
    if (file.err != 0 || !file.utf8) {
        const std::string why = file.err != 0 ? describe(file.err) : "the file is not UTF-8 text";
        log::warn(config::target, "cannot read {} ({}); using the defaults", path.string(), why);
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

Result<void> write_atomically(const fs::path& path, std::string_view content) {
    if (path.empty() || !path.has_filename()) return Error("a file needs a folder");
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (auto made = make_folders(folder); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", folder.string()));

    fs::path temporary = path;
    temporary.replace_extension("tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error(describe(errno)).context(fmt::format("cannot write {}", temporary.string()));

    const auto fail = [fd](std::string why) {
        ::close(fd);
        return Error(std::move(why));
    };
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(describe(errno));
        if (n == 0) return fail("failed to write the whole content");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // fsync is Linux's full synchronisation: it also flushes the drive's own cache.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail(describe(errno));
    }
    if (::close(fd) != 0 && errno != EINTR) return Error(describe(errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return Error(describe(errno)).context(fmt::format("cannot replace {}", path.string()));
    return {};
}

std::map<std::string, std::string> read_tokens(const fs::path& path) {
    const FileText file = read_file(path);
    if (file.err != 0 || !file.utf8) return {};
    auto root = json::parse(file.text);
    if (!root || !root->root().is_object()) return {};
    std::map<std::string, std::string> tokens;
    for (const json::Member& member : root->root().members()) {
        if (!member.value.is_string()) return {};
        tokens[std::string(member.key)] = member.value.string();
    }
    return tokens;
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
    // Someone else may have made that name first, in a folder that everyone can write.
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0)
        return Error(describe(errno)).context(fmt::format("cannot create {}", folder.string()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return Error(fmt::format("{} is not a folder of this user", folder.string()));
    return folder / "tokens.json";
}

}  // namespace config

namespace main {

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

}  // namespace main

}  // namespace tarvex
