#include "downloads.hpp"


#include <fmt/format.h>

#include "text.hpp"
#include "window.hpp"

namespace tarvex {

void Saving::begin(std::string address, std::string destination) {
    pairs_.emplace_back(std::move(address), std::move(destination));
}

bool Saving::writes(std::string_view path) const {
    for (const auto& [address, destination] : pairs_)
        if (destination.size() == path.size() && text::ascii_iequals(destination, path)) return true;
    return false;
}

std::optional<std::string> Saving::end(std::string_view address) {
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        if (it->first != address) continue;
        std::string destination = std::move(it->second);
        pairs_.erase(it);
        return destination;
    }
    return std::nullopt;
}

Burst::Verdict Burst::admit(std::string_view page, std::uint64_t now) {
    if (page != page_) {
        page_ = std::string(page);
        taken_.clear();
        told_ = false;
    }
    std::erase_if(taken_, [&](std::uint64_t at) { return now < at || now - at >= 60'000; });
    if (taken_.size() < per_minute) {
        // A quiet minute ends a burst: the next one is told of again.
        if (taken_.empty()) told_ = false;
        taken_.push_back(now);
        return Verdict::Take;
    }
    if (told_) return Verdict::Refuse;
    told_ = true;
    return Verdict::RefuseAndTell;
}

namespace downloads {

bool permitted(std::string_view address, bool gesture, PageSource asker, std::string_view app, std::string_view base) {
    if (gesture || asker != PageSource::Other) return true;
    std::string_view a = text::trim(address);
    if (text::ascii_istarts_with(a, "blob:")) a.remove_prefix(5);
    return window::source(a, app, base) != PageSource::Other;
}

Notice refused_burst() {
    return {"Downloads refused",
            fmt::format("A page tried to save more than {} files in a minute; the others were not saved.",
                        Burst::per_minute)};
}

DownloadChoice download(std::string_view address, std::string_view app, std::string_view base) {
    const std::string_view a = text::trim(address);
    if (text::ascii_istarts_with(a, "data:")) return DownloadChoice::Save;
    if (text::ascii_istarts_with(a, "blob:"))
        return window::source(a.substr(5), app, base) != PageSource::Other ? DownloadChoice::Save
                                                                           : DownloadChoice::Refuse;
    if (window::source(a, app, base) != PageSource::Other) return DownloadChoice::Save;
    if (text::ascii_istarts_with(a, "https://") || text::ascii_istarts_with(a, "http://")) return DownloadChoice::Browser;
    return DownloadChoice::Refuse;
}

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool unsafe(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        default: return false;
    }
}

bool loose(char32_t c) { return c == '.' || text::is_white_space(c); }

// Both work on valid UTF-8 only, which is all that file_name hands them.
std::string_view trim_front(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        const auto c = text::decode(s, next);
        if (!c || !loose(*c)) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_back(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        const auto c = text::decode(s, next);
        if (!c || !loose(*c)) break;
        end = start;
    }
    return s.substr(0, end);
}

// Device names that some systems refuse as a file name, whatever the extension.
bool reserved(std::string_view name) {
    const std::string stem = text::ascii_upper(text::trim(name.substr(0, name.find('.'))));
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL"})
        if (stem == device) return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The name cut to fit, with its extension kept, and trimmed at its end again.
std::string fitted(std::string_view name) {
    const Split split = split_extension(name);
    std::string_view stem = split.stem;
    const std::size_t room = max_name_bytes - split.extension.size();
    if (stem.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem = stem.substr(0, cut);
    }
    std::string joined(stem);
    joined += split.extension;
    return std::string(trim_back(joined));
}

}  // namespace

std::string file_name(std::string_view suggested) {
    // Unsafe characters become "_"; bytes that are not UTF-8 become U+FFFD, so that the cut below
    // and every later reader of the name see whole characters.
    std::string cleaned;
    cleaned.reserve(suggested.size());
    for (std::size_t pos = 0; pos < suggested.size();) {
        const std::size_t start = pos;
        const auto c = text::decode(suggested, pos);
        if (!c) {
            cleaned += replacement_character;
            ++pos;
        } else if (unsafe(*c)) {
            cleaned += '_';
        } else {
            cleaned.append(suggested, start, pos - start);
        }
    }

    // No leading dot survives, so the name is never hidden, "." or "..".
    std::string name(trim_back(trim_front(cleaned)));
    if (name.empty()) name = "download";
    std::string out = fitted(name);
    // The cut and the last trim can leave a device name ("NUL" and the spaces after it), so the
    // check is on the final name; with its "_" it is fitted again.
    if (reserved(out)) out = fitted("_" + out);
    return out;
}

Split split_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    const std::string_view after = name.substr(dot + 1);
    if (after.empty() || after.size() > 12) return {name, {}};
    for (char c : after)
        if (!alnum(c)) return {name, {}};
    std::size_t split = dot;
    constexpr std::string_view tar = ".tar";
    if (dot > tar.size() && text::ascii_iequals(name.substr(dot - tar.size(), tar.size()), tar)) split -= tar.size();
    return {name.substr(0, split), name.substr(split)};
}

Notice ended(std::optional<std::string_view> name, std::string_view folder, bool ok) {
    const std::string_view file = name && !name->empty() ? *name : std::string_view("a file");
    if (ok) return {fmt::format("Downloaded {}", file), fmt::format("In {}", folder)};
    return {fmt::format("Could not download {}", file), fmt::format("It was not saved in {}. Try again.", folder)};
}

}  // namespace downloads
}  // namespace tarvex
