// What happens to a download a page starts, the safe name it is saved under, and the record of
// the downloads being written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "window.hpp"

namespace tarvex {

enum class DownloadChoice : std::uint8_t { Save = 0, Browser = 1, Refuse = 2 };

// The downloads being written: (address, destination) pairs, oldest first.
class Saving {
public:
    void begin(std::string address, std::string destination);
    // Whether some download is being written to `path` (ASCII letters compared in any case).
    bool writes(std::string_view path) const;
    // Takes back the oldest pair of this address and returns its destination.
    std::optional<std::string> end(std::string_view address);

    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// A page's downloads, held to a few a minute: a page that starts them one after another fills the
// Downloads folder no faster than that, and the user hears once of those it was refused.
class Burst {
public:
    static constexpr std::size_t per_minute = 3;
    enum class Verdict : std::uint8_t {
        Take,
        Refuse,
        RefuseAndTell,  // the first refused of this burst: the user is told of them all once
    };
    // A download that the page at `page` starts at `now` (ms); another page starts afresh.
    Verdict admit(std::string_view page, std::uint64_t now);

private:
    std::string page_;
    std::vector<std::uint64_t> taken_;  // the times of the last few taken, oldest first
    bool told_ = false;
};

namespace downloads {

struct Notice {
    std::string title;
    std::string body;
};

// Longest file name made, in bytes.
inline constexpr std::size_t max_name_bytes = 200;

DownloadChoice download(std::string_view address, std::string_view app, std::string_view base);

// Whether a download may start at all: one of the web app's or the local pages' own (its address,
// or a blob they made), one that the web app or a local page asked for, or one that the user's
// click started.
bool permitted(std::string_view address, bool gesture, PageSource asker, std::string_view app, std::string_view base);

// The one notification of a burst's refused downloads.
Notice refused_burst();

// A name that is safe to create in the downloads folder: one plain component, never empty, never
// hidden, never "." or "..", at most 200 bytes.
std::string file_name(std::string_view suggested);

struct Split {
    std::string_view stem;
    std::string_view extension;  // with its dot, or empty
};
Split split_extension(std::string_view name);

// The notification shown when a download ends.
Notice ended(std::optional<std::string_view> name, std::string_view folder, bool ok);

}  // namespace downloads
}  // namespace tarvex
