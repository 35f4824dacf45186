// The "corvale" scheme: the local pages, made by the core from a copy of the shared status, and
// the splash film, served whole or by byte ranges.
#include <fmt/format.h>

#include "window_parts.hpp"

namespace tarvex::ui::window_parts {

namespace {

// True when every byte is a tab or lies in printable ASCII, 0x20 to 0x7E. Empty text passes, so an
// empty range header is still handed on.
bool printable(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace

std::string_view path_of(std::string_view uri) {
    std::string_view rest = uri;
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest = rest.substr(scheme + 3);
        auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        // An address without "//", such as "about:blank", keeps what follows its colon, here
        // "blank", with no leading slash.
        rest = rest.substr(colon + 1);
    }
    return rest.empty() ? std::string_view{"/"} : rest;
}

Answer film(std::optional<std::string_view> range) {
    // A range header carrying control or non-ASCII bytes is treated as absent, so the whole film
    // is sent with 200.
    if (range && !printable(*range)) range.reset();
    const auto bytes = film_bytes();
    const std::uint64_t length = bytes.size();
    Answer answer;
    answer.headers = {{"content-type", "video/mp4"}, {"accept-ranges", "bytes"}};
    const Span span = window::part(range, length);
    switch (span.kind) {
    case Span::Kind::Whole:
        answer.status = 200;
        answer.film = bytes;
        break;
    case Span::Kind::Range:
        answer.status = 206;
        answer.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", span.start, span.end, length));
        // The span's end is inclusive. A span of 0 to 99 gives 100 bytes and "bytes 0-99/length".
        answer.film = bytes.subspan(span.start, span.end - span.start + 1);
        break;
    case Span::Kind::Unsatisfiable:
        answer.status = 416;
        // A 416 answer leaves both film and html empty, so body() is an empty span.
        answer.headers.emplace_back("content-range", fmt::format("bytes */{}", length));
        break;
    }
    return answer;
}

Answer serve(std::string_view uri, std::optional<std::string_view> range, Shared& shared) {
    const std::string_view path = path_of(uri);
    // Only this exact path serves the film; a query on it was already dropped by path_of.
    if (path == "/splash.mp4") return film(range);
    // The page is built from the Status value that copy_of returns, not from `shared` itself.
    const Status status = copy_of(shared);
    Answer answer;
    answer.status = 200;
    answer.headers = {{"content-type", "text/html; charset=utf-8"}};
    // The status is 200 whatever page() makes of the path.
    answer.html = window::page(path, status);
    return answer;
}

}  // namespace tarvex::ui::window_parts
