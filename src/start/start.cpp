/*
 * Carries out the start-up steps declared in start.hpp: reading the process environment,
 * installing the logger, validating --listen, naming the device, taking the listening lock and
 * building the run's Setup. set_up_logging writes to a private log file in the data folder when
 * there is one, and to standard output otherwise. Once the logger is installed it routes GLib's
 * records through it. make_setup checks the command line before it reads config.json, then merges
 * the saved accounts, the settings and the environment into one Setup. hold_listening takes the
 * listening lock only for a headless run that comes to listen; take_listening_lock takes it in
 * each folder it can reach.
 */
#include "start.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <glib.h>

#include "calls.hpp"
#include "files.hpp"
#include "guarded.hpp"
#include "log.hpp"
#include "state.hpp"
#include "text.hpp"

namespace tarvex::start {

namespace {

namespace fs = std::filesystem;

using files::describe;

std::optional<std::string> raw_env(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable gives none, but a set and empty one gives an empty string, so callers such
    // as the locale loop and colours check for emptiness themselves.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Invalid UTF-8 becomes U+FFFD, one for each ill-formed byte.
std::string lossy(std::string_view s) {
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
        if (auto cp = text::decode(s, pos)) {
            text::append_utf8(out, *cp);
        } else {
            out += "\xEF\xBF\xBD";
            // Skipping exactly one byte on failure gives one replacement per ill-formed byte; the
            // loop relies on decode to move pos past a character it does decode.
            ++pos;
        }
    }
    return out;
}

// The log file, opened for adding (emptied first when the start line would take it past the
// limit, as every record does later), with the start line already in it. Only a regular file
// of this user's, in a folder of this user's: anything else there (a FIFO, a device, a link,
// another user's file in a shared folder) is left alone.
Result<int> open_log_file(const fs::path& data_dir) {
    if (auto made = files::make_folders(data_dir); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", data_dir.string()));
    const fs::path path = data_dir / "tarvex-desktop.log";
    const auto refused = [&](std::string why) { return Error(fmt::format("cannot open {}: {}", path.string(), why)); };
    // Checking the folder through its own descriptor and then opening the file relative to it ties
    // the file to the very folder whose owner was checked, without resolving the path a second
    // time.
    const int dir = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return refused(describe(errno));
    struct stat st{};
    if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(dir);
        return refused(fmt::format("{} is not a folder of this user", data_dir.string()));
    }
    // Without blocking: a FIFO in its place would hold the start until someone read it.
    const int fd = ::openat(dir, path.filename().c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    // Saved before close(dir), which may overwrite errno.
    const int err = errno;
    ::close(dir);
    const std::string not_ours = "it is not a regular file of this user";
    // O_NOFOLLOW makes the open fail with ELOOP when the file itself is a symbolic link.
    if (fd < 0 && err == ELOOP) return refused("it is a link, and the log is never written through one");
    // A write-only, non-blocking open of a FIFO that has no reader fails with ENXIO.
    if (fd < 0 && err == ENXIO) return refused(not_ours);  // a FIFO that nobody reads
    if (fd < 0) return refused(describe(err));
    const auto fail = [&](std::string why) {
        ::close(fd);
        return refused(std::move(why));
    };
    if (::fstat(fd, &st) != 0) return fail(describe(errno));
    // A device, or a FIFO that has a reader, still opens, so the type and the owner are checked on
    // the opened descriptor itself.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(not_ours);
    const int flags = ::fcntl(fd, F_GETFL);
    // With O_NONBLOCK cleared, the logger's later writes wait as usual instead of failing
    // part-way.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(describe(errno));
    // The log can hold a pairing code: only its owner reads it, also when an older file was looser.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        // The message is built before close, so that close cannot overwrite the errno left by
        // fchmod; a file at 0644, for example, is narrowed to 0600 first.
        Error error(fmt::format("cannot make {} private: {}", path.string(), describe(errno)));
        ::close(fd);
        return error;
    }
    const std::string line = fmt::format("--- {} {} started\n", command_name, version);
    if (auto written = log::append(fd, line, log_limit); !written) {
        ::close(fd);
        return Error(fmt::format("cannot write {}: {}", path.string(), written.error().text()));
    }
    // The caller owns the descriptor from here on; set_up_logging hands it to log::install.
    return fd;
}

// The libraries built on GLib (GTK, WebKitGTK, libsecret, …) log through it: their records join
// the app's, under their log domain as the target.
GLogWriterOutput forward_glib(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    // Without a GLIB_DOMAIN field the record goes under "glib"; without a MESSAGE field its text
    // is empty.
    std::string_view domain = "glib", message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        // In GLib a length of -1 marks a NUL-terminated string; fields with other lengths hold
        // binary data and are skipped.
        if (fields[i].length >= 0 || fields[i].value == nullptr) continue;  // only text fields
        if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
        if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
    // ERROR and CRITICAL become Error, WARNING becomes Warn, MESSAGE and INFO become Info, and
    // DEBUG or anything else stays Debug.
    log::Level level = log::Level::Debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        level = log::Level::Error;
    else if (flags & G_LOG_LEVEL_WARNING)
        level = log::Level::Warn;
    else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        level = log::Level::Info;
    if (log::enabled(level, domain)) log::write(level, domain, message);
    // A handled record is not written again by GLib, even when the filter dropped it here.
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void say(std::string_view line) {
    // Standard error that cannot be written leaves nowhere to tell of it.
    (void)files::write_all(STDERR_FILENO, fmt::format("{}: {}\n", command_name, text::visible(line)));
}

Environment Environment::of_process() {
    Environment env;
    env.log_filter = raw_env("TARVEX_LOG");
    env.no_color = raw_env("NO_COLOR");
    env.term = raw_env("TERM");
    env.terminal = ::isatty(STDOUT_FILENO) == 1;
    // The first non-empty one wins: with LC_ALL empty and LANG set, the locale comes from LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = raw_env(name);
        if (value && !value->empty()) {
            env.locale = std::move(value);
            break;
        }
    }
    utsname names{};
    // If uname fails, host_name stays empty, and device_name then gives "Computer".
    if (::uname(&names) == 0) env.host_name = names.nodename;
    return env;
}

bool colours(const Environment& env) {
    // Only a non-empty, valid UTF-8 NO_COLOR turns colours off. An unset TERM still compares
    // unequal to "dumb", so a terminal with no TERM gets colours.
    if (env.no_color && !env.no_color->empty() && text::valid_utf8(*env.no_color)) return false;
    return env.terminal && env.term != "dumb";
}

void set_up_logging(const Args& args, const std::optional<Paths>& paths, const Environment& env) {
    std::optional<log::Filter> filter;
    // A valid TARVEX_LOG that parses wins; otherwise --log picks the debug filter for the app's
    // own targets, and the default is "info".
    if (env.log_filter && text::valid_utf8(*env.log_filter)) filter = log::Filter::parse(*env.log_filter);
    if (!filter) filter = log::Filter::parse(args.log ? "info,tarvex_desktop=debug,tarvex_desktop_core=debug" : "info");

    int fd = STDOUT_FILENO;
    bool file = false;
    // Headless runs, --list-calls runs and runs without folders log to standard output, as does a
    // run whose log file cannot be opened, which says why on standard error.
    if (!args.headless && !args.list_calls && paths) {
        if (auto opened = open_log_file(paths->data_dir)) {
            fd = *opened;
            file = true;
        } else {
            say(fmt::format("no log file: {}", opened.error().text()));
        }
    }
    // Colours apply only on standard output; the size limit is passed only for the file, with 0 on
    // standard output.
    if (auto installed = log::install(std::move(*filter), fd, colours(env) && !file, file ? log_limit : 0); !installed) {
        say(fmt::format("no log: {}", installed.error().text()));
        // Without an installed logger, GLib's records are not redirected and keep GLib's own
        // output.
        return;
    }
    forward_library_logs();
}

void forward_library_logs() {
    g_log_set_writer_func(caught<targets::start, "a library's log record", forward_glib>, nullptr, nullptr);
}

Result<std::string> check_listen(std::string_view value) {
    // Surrounding space and case do not matter: " SYSTEM " becomes "system", the normalised key
    // handed back.
    std::string key = text::ascii_lower(text::trim(value));
    if (calls::listens_to(key)) return key;
    return Error(fmt::format("--listen takes a call app ({}) or {}", calls::listen_keys(), calls::system_key));
}

std::string device_name(std::string_view host_name) {
    std::string name = lossy(host_name);
    // "mybox.local" becomes "mybox"; the 6 is the length of ".local".
    if (name.ends_with(".local")) name.resize(name.size() - 6);
    std::string trimmed(text::trim(name));
    // A host name that is empty or only spaces gives "Computer".
    return trimmed.empty() ? "Computer" : trimmed;
}

Result<ListeningLock> take_listening_lock(const std::optional<Paths>& paths) {
    std::vector<fs::path> folders;
    std::vector<std::string> failures;
    // The runtime folder comes first, so when both locks are taken `file` names the runtime
    // folder's lock.
    if (auto runtime = files::runtime_folder())
        folders.push_back(std::move(runtime).value());
    else
        failures.push_back(runtime.error().text());
    if (paths) folders.push_back(paths->data_dir);
    ListeningLock lock;
    for (const fs::path& folder : folders) {
        const fs::path file = folder / "listening";
        // There are three outcomes: an error when the lock cannot be made there, an empty value
        // when another run holds it, or the held lock.
        auto held = config::FileLock::try_take(file);
        if (!held) {
            failures.push_back(held.error().text());
            continue;
        }
        fs::path name = file;
        name += ".lock";
        // A lock held by another run ends the search at once, and the locks already taken are
        // dropped along with `lock`.
        if (!*held) return ListeningLock{std::move(name), {}, true};
        if (lock.held.empty()) lock.file = std::move(name);
        lock.held.push_back(std::move(**held));
    }
    if (lock.held.empty()) {
        std::string why;
        // Every folder's failure is kept, joined with "; ".
        for (const std::string& failure : failures) why += (why.empty() ? "" : "; ") + failure;
        return Error(why.empty() ? std::string("there is no folder to keep it in") : why);
    }
    return lock;
}

std::string held_by_another(const ListeningLock& lock) {
    return fmt::format("another run is listening on this computer already (it holds {})", lock.file.string());
}

void listening_unlocked(std::string_view target, const Error& why) {
    log::warn(target, "the listening lock cannot be made, so another run could listen beside this one: {}", why.text());
}

bool listens_for_run(const Setup& setup) { return setup.headless && (setup.listen || setup.for_ms); }

Result<std::vector<config::FileLock>> hold_listening(const Setup& setup) {
    // A run that does not listen for its whole life needs no lock and gets no error.
    if (!listens_for_run(setup)) return std::vector<config::FileLock>();
    auto lock = take_listening_lock(setup.paths);
    if (!lock) {
        listening_unlocked(targets::start, lock.error());
        return std::vector<config::FileLock>();
    }
    // Only a lock held by another run stops the start; a lock that cannot be made does not.
    if (lock->busy) return Error(held_by_another(*lock));
    return std::move(lock->held);
}

Result<Setup> make_setup(const Args& args, std::optional<Paths> paths, const Environment& env) {
    Setup setup;
    if (args.listen) setup.listen = TRY(check_listen(*args.listen));
    // Comparing the optional to zero lets a missing --for pass; only an explicit 0 is refused.
    if (args.for_secs == std::uint64_t{0}) return Error("--for takes a number of seconds above zero");

    std::optional<std::string> config_seen;
    // Without folders the defaults apply and config_seen stays none, as when there is no file.
    Config config = paths ? Config::load(paths->config_dir / "config.json", &config_seen) : Config{};
    // The unusable accounts are kept apart so that a later save can write them back unchanged.
    setup.left_out = config::leave_out_unusable(config.accounts);
    // A one-shot run that neither pairs nor has anything to listen to would wait for ever.
    if (args.headless && args.for_secs && !args.listen && !args.pair && !config.settings.auto_listen)
        return Error("--for needs --listen (or automatic listening in the settings): there is nothing to listen to");

    // The fallback is built even when it goes unused, so a bad saved server or web address stops
    // the start here.
    const Account fallback = TRY(account_for(config.server.value_or(std::string(default_server)),
                                             config.web.value_or(std::string(default_web)), config.project));
    // --server gives a single account whose web address comes from --web and which has no project.
    if (args.server) {
        setup.accounts.push_back(TRY(account_for(*args.server, args.web, std::nullopt)));
        setup.current = 0;
    } else if (args.headless && config.accounts.empty()) {
        setup.accounts.push_back(fallback);
        setup.current = 0;
    } else {
        // Otherwise the saved account named by config.account is current, then the first one; with
        // no saved accounts there is no current account.
        setup.accounts = config.accounts;
        if (!setup.accounts.empty()) {
            setup.current = 0;
            if (config.account)
                for (std::size_t i = 0; i < setup.accounts.size(); ++i)
                    if (setup.accounts[i].name == *config.account) {
                        setup.current = i;
                        break;
                    }
        }
    }

    setup.app_url = args.app_url;
    setup.project = args.project;
    Settings& settings = setup.settings;
    settings = config.settings;
    // --lang holds for this run only. Without it, the user's own saved choice stays, and when
    // there is none, the language comes from the locale.
    if (args.lang) {
        settings.lang = *args.lang;
        setup.for_run.insert("lang");
    } else if (!config.given.contains("lang")) {
        settings.lang = state::default_lang(env.locale ? std::optional<std::string_view>(*env.locale) : std::nullopt);
    }
    // The tag goes to the server as it is, and into the settings: nothing it could not take.
    settings.lang = state::lang_tag(settings.lang);
    if (args.no_screen) {
        settings.screen = false;
        setup.for_run.insert("screen");
    }
    // 90 seconds, for example, gives 90000 ms.
    if (args.for_secs) setup.for_ms = sat_mul(*args.for_secs, 1000);
    setup.pair = args.pair;
    // A headless run with --pair or --for quits when it is done, while --listen alone keeps it
    // running.
    setup.quit_when_done = args.headless && (args.pair || args.for_secs.has_value());
    setup.show_window = !args.background && !args.headless;
    setup.one_server = args.server.has_value();
    setup.headless = args.headless;
    setup.device_name = device_name(env.host_name);
    setup.config = std::move(config);
    setup.config_seen = std::move(config_seen);
    setup.default_account = fallback;
    setup.paths = std::move(paths);
    return setup;
}

}  // namespace tarvex::start
