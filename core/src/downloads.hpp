// What happens to a download a page starts, the safe name it is saved under, and the record of
// the downloads being written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace downloads {

// Longest file name made, in bytes.
inline constexpr std::size_t max_name_bytes = 200;

DownloadChoice download(std::string_view address, std::string_view app, std::string_view base);

// A name that is safe to create in the downloads folder: one plain component, never empty, never
// hidden, never "." or "..", at most 200 bytes.
std::string file_name(std::string_view suggested);

struct Split {
    std::string_view stem;
    std::string_view extension;  // with its dot, or empty
};
Split split_extension(std::string_view name);

struct Notice {
    std::string title;
    std::string body;
};
// The notification shown when a download ends.
Notice ended(std::optional<std::string_view> name, std::string_view folder, bool ok);

}  // namespace downloads
}  // namespace tarvex
