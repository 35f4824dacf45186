// The per-user folders, the settings file and the token file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"
#include "settings.hpp"

namespace tarvex {

// The two per-user folders. Nothing is created when they are found; the first write does it.
struct Paths {
    std::filesystem::path config_dir;  // config.json and tokens.json
    std::filesystem::path data_dir;    // the log file and the web view's data
    std::filesystem::path cache_dir;   // the web view's cache: nothing there needs keeping

    // $XDG_CONFIG_HOME/tarvex-desktop (else ~/.config/tarvex-desktop), $XDG_DATA_HOME/...
    // (else ~/.local/share/...) and $XDG_CACHE_HOME/... (else ~/.cache/...), or an error when a
    // home folder is needed and there is none.
    static Result<Paths> find();

    friend bool operator==(const Paths&, const Paths&) = default;
};

// Members that the app does not read, added by hand or by another version: each name with its
// value as compact JSON, in the file's order. Written back as they came, after the app's own.
using Unknown = std::vector<std::pair<std::string, std::string>>;

// One saved account.
struct Account {
    std::string name;
    std::string server;  // the WebSocket address
    std::string web;     // the web app's address
    std::optional<std::string> project;
    Unknown unknown;

    friend bool operator==(const Account&, const Account&) = default;
};

// A saved account that the run leaves out, because its server address cannot be used, and
// its place in the file's list, where it is written back.
struct LeftOut {
    std::size_t at = 0;
    Account account;
    friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

// A version of a file that a save kept beside it: where, and whether it was changed by someone
// (rather than unusable).
struct SetAside {
    std::filesystem::path path;
    bool changed = false;
    friend bool operator==(const SetAside&, const SetAside&) = default;
};

// Settings by their keys in the settings file: those that a file gives (with a value, not null),
// those that the command line gave for one run.
using Given = std::set<std::string_view>;

// config.json. Every field may be unset; the file keeps the keys in this order, the settings'
// in the order of `each_setting`.
struct Config {
    std::vector<Account> accounts;
    std::optional<std::string> account;
    std::optional<std::string> server;
    std::optional<std::string> web;
    std::optional<std::string> project;
    // The settings the file gives, the defaults for the others. Only those in `given` are
    // written: a setting the user never chose goes on following its default (the language:
    // the system's).
    Settings settings;
    Given given;
    Unknown unknown;

    // Takes `chosen` as the settings to write, all but those in `kept`, which stay as they are.
    void keep(const Settings& chosen, const Given& kept = {});

    // The file's settings, or the defaults (with a warning when the file is there but cannot
    // be used). A missing file is no fault and says nothing. `seen`, when given, gets the
    // file's text as read (none when it is missing or could not be read), for `save`.
    static Config load(const std::filesystem::path& path, std::optional<std::string>* seen = nullptr);
    // The settings as JSON text, pretty-printed, unset keys left out.
    static Result<std::string> to_json(const Config& config);
    // Parses the text of a settings file; the error describes the first fault.
    static Result<Config> from_json(std::string_view text);
    // Replaces the file with the whole settings. `seen` is the text that the app last read
    // from the file or wrote to it (none: there was no file): a file found different, changed
    // by hand or by another program meanwhile, also while the save runs, is kept beside it
    // (config::replace), like a file that cannot be used, so that nothing the user wrote is
    // lost; those kept are the result. On success `seen` becomes the text written.
    static Result<std::vector<SetAside>> save(const Config& config, const std::filesystem::path& path,
                                              std::optional<std::string>& seen);

    friend bool operator==(const Config&, const Config&) = default;
};

namespace config {


// The largest settings or token file that is read: anything bigger was not written by the app.
inline constexpr std::uint64_t largest_file = 1 << 20;

// A settings or token file as read.
struct FileText {
    enum class State { Missing, Read, Unreadable };
    State state = State::Missing;
    std::string text;  // Read: the whole file, valid UTF-8
    std::string why;   // Unreadable: the system's description, or what is wrong with the file
};

// Reads a settings or token file: only a regular file of at most `largest_file` bytes holding
// UTF-8 text is read. It is opened without blocking, so a FIFO or a device in its place is
// refused rather than waited on or read without end. A link to nothing counts as unreadable,
// not missing: it is something the user made.
FileText read_file(const std::filesystem::path& path);

// The lock that every writer of one settings or token file holds, in every process, while it
// reads, changes and replaces the file: an flock on "<name>.lock" beside it (made with the
// folders when missing). Released when the object goes. Once it is held, the temporary files
// that a writer killed halfway left beside the file are removed: no live writer has one then.
class FileLock {
public:
    static Result<FileLock> take(const std::filesystem::path& file);
    // The same without waiting: none while another holds it.
    static Result<std::optional<FileLock>> try_take(const std::filesystem::path& file);
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// How a version of a settings or token file found on disk stands to the app: its own (what it
// last read or wrote, or nothing there), one that someone changed since, or one that cannot be
// used at all.
enum class Version { Ours, Changed, Unusable };

// The set-aside copies of one kind kept beside a file: enough to find an edit made over a few
// runs, while something that rewrites the file in a loop (a sync tool, a script) cannot fill the
// folder with them. Older ones are removed.
inline constexpr std::size_t kept_copies = 5;

// Replaces `path` with `text` so that a whole file stands there at every moment, with the
// file's lock held and `current` read under it. A version found there that is not the app's
// own by `version` is kept beside it first, as "<name>.changed-<UTC time>" or
// "<name>.invalid-<UTC time>" (a second name for the same file, else a copy), with one WARN
// naming it; so is one that someone wrote after that read, since the new file is swapped in
// and what was swapped out is looked at. Those kept are the result. On an error the file is
// as it was.
Result<std::vector<SetAside>> replace(const std::filesystem::path& path, std::string_view text,
                                      const FileText& current, const std::function<Version(const FileText&)>& version);

// Takes the accounts whose server address cannot be used (a user name or password in it, a
// space or a control character, a scheme that names no server, …) out of `accounts`, with one
// WARN for each that shows the address without its user name and password.
std::vector<LeftOut> leave_out_unusable(std::vector<Account>& accounts);

// The accounts to write: `accounts` with those left out back at their places.
std::vector<Account> with_left_out(std::vector<Account> accounts, const std::vector<LeftOut>& left_out);

// The tokens of a token file's text; an error when it is not one JSON object of strings.
Result<std::map<std::string, std::string>> tokens_from_json(std::string_view text);

// The token file as a map from server address to token; empty when it is missing, unreadable
// or not an object of strings. Says nothing.
std::map<std::string, std::string> read_tokens(const std::filesystem::path& path);

// The token file of a run: tokens.json in the settings folder, else in this user's private
// runtime folder (files::runtime_folder).
Result<std::filesystem::path> token_file(const std::optional<Paths>& paths);

}  // namespace config

namespace start {

// The account for a server address as typed, with its web address (normalised) when given.
Result<Account> account_for(std::string_view server, const std::optional<std::string>& web,
                            const std::optional<std::string>& project);

}  // namespace start

}  // namespace tarvex
