// The "corvale" scheme: which page or which bytes of the film each request gets.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "window_parts.hpp"

namespace tarvex::ui::window_parts {
namespace {

// Copies a byte span into a std::string, so bodies compare with EXPECT_EQ and print readably when
// a check fails.
std::string bytes_of(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }
// The expected body for a range: count bytes from offset from. For example, film_slice(half, n -
// half) is everything from the middle to the last byte.
std::string film_slice(std::size_t from, std::size_t count) { return bytes_of(film_bytes().subspan(from, count)); }

using Headers = std::vector<std::pair<std::string, std::string>>;

// Each case gives the Range header (or none) and the exact status, header list and body expected.
// Ends past the film are cut to n - 1. A start at n or beyond gives 416. Several ranges, a
// reversed range or another unit fall back to the whole film with 200.
TEST(WindowScheme, FilmAnswersByRange) {
    // Against the real film's own length: every answer states it, every range is cut to it.
    const std::size_t n = film_bytes().size();
    // Keeps n - 100 above zero, so the "bytes=-100" suffix case is a true tail and not the whole
    // film.
    ASSERT_GT(n, 100u);
    // With an odd length such as n = 1001, half is 500 and the tail from it holds 501 bytes.
    const std::size_t half = n / 2;
    // Every film answer starts with these two headers in this order. Headers is compared as a
    // vector, so order counts.
    const Headers plain = {{"content-type", "video/mp4"}, {"accept-ranges", "bytes"}};
    // Appends content-range after the plain pair. With n = 1000, with_range(0, 1) gives "bytes
    // 0-1/1000".
    auto with_range = [&](std::size_t from, std::size_t to) {
        Headers h = plain;
        h.emplace_back("content-range", fmt::format("bytes {}-{}/{}", from, to, n));
        return h;
    };
    Headers unsatisfiable = plain;
    unsatisfiable.emplace_back("content-range", fmt::format("bytes */{}", n));
    struct Case {
        std::optional<std::string> range;
        unsigned status;
        Headers headers;
        std::string body;
    };
    const Case cases[] = {
        {std::nullopt, 200, plain, film_slice(0, n)},
        // An open end from the first byte is a range all the same.
        {"bytes=0-", 206, with_range(0, n - 1), film_slice(0, n)},
        {"bytes=0-1", 206, with_range(0, 1), film_slice(0, 2)},
        {fmt::format("bytes={}-", half), 206, with_range(half, n - 1), film_slice(half, n - half)},
        {"bytes=-100", 206, with_range(n - 100, n - 1), film_slice(n - 100, 100)},
        {fmt::format("bytes={}-", n - 1), 206, with_range(n - 1, n - 1), film_slice(n - 1, 1)},
        {"bytes=0-99999999", 206, with_range(0, n - 1), film_slice(0, n)},
        {fmt::format("bytes={}-{}", half, n), 206, with_range(half, n - 1), film_slice(half, n - half)},
        {fmt::format("bytes={}-", n), 416, unsatisfiable, ""},
        {fmt::format("bytes={}-{}", n, n + 1), 416, unsatisfiable, ""},
        {"bytes=0-1,5-6", 200, plain, film_slice(0, n)},
        {"bytes=5-3", 200, plain, film_slice(0, n)},
        {"items=0-1", 200, plain, film_slice(0, n)},
        // Not visible ASCII: as if there were no range at all.
        {std::string("bytes=0-1\x01", 10), 200, plain, film_slice(0, n)},
        {"bytes=0-1\xc3\xa9", 200, plain, film_slice(0, n)},
        {"\tbytes=0-1", 206, with_range(0, 1), film_slice(0, 2)},
    };
    // One Shared serves every case in turn, so each expectation must also hold after all the
    // requests before it.
    Shared shared;
    for (const Case& c : cases) {
        // Failures are labelled with the range under test, or "(none)" when no header was sent.
        SCOPED_TRACE(c.range.value_or("(none)"));
        const Answer a = serve("corvale://localhost/splash.mp4", c.range, shared);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.headers, c.headers);
        EXPECT_EQ(bytes_of(a.body()), c.body);
        // The film is handed over in place, never copied.
        if (!c.body.empty()) {
            // Both ends of the body lie inside film_bytes() storage, which shows the answer points
            // into the film itself.
            EXPECT_GE(a.body().data(), film_bytes().data());
            EXPECT_LE(a.body().data() + a.body().size(), film_bytes().data() + n);
        }
    }
}

// Every URI that is not exactly the film's path gets a page. A trailing slash is trimmed, query
// and fragment are dropped, and the host is not looked at. Unknown paths, a differently cased film
// name and the film path with a slash all give the "/" page.
TEST(WindowScheme, PagesForEveryOtherPath) {
    Shared shared;
    shared.status.signed_in = true;
    shared.status.accounts = {"acme", "beta"};
    shared.status.account = "acme";
    // A copy taken before serving, against which each page is rendered for comparison.
    const Status status = shared.status;
    const Headers html = {{"content-type", "text/html; charset=utf-8"}};
    struct Case {
        std::string uri;
        std::string path;  // the page it must be
    };
    const Case cases[] = {
        {"corvale://localhost/", "/"},
        {"corvale://localhost", "/"},
        {"corvale://localhost/rail", "/rail"},
        {"corvale://localhost/rail/", "/rail"},
        {"corvale://localhost/join?x=1#y", "/join"},
        {"corvale://localhost/splash?play", "/splash"},
        {"corvale://localhost/splash.mp4/", "/"},
        {"corvale://localhost/SPLASH.MP4", "/"},
        {"corvale://localhost/no/such/page", "/"},
        {"corvale://elsewhere/rail", "/rail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        // A Range header is sent on purpose: pages ignore it and answer 200 with the whole page.
        const Answer a = serve(c.uri, "bytes=0-1", shared);
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.headers, html);
        EXPECT_EQ(bytes_of(a.body()), window::page(c.path, status));
        // An empty film view shows the page answer carries no film bytes.
        EXPECT_TRUE(a.film.empty());
    }
    // The page is made from the status as it is now.
    EXPECT_NE(bytes_of(serve("corvale://localhost/rail", std::nullopt, shared).body()), window::page("/rail", Status{}));
}

// The query or fragment is removed before the path is matched, so the whole film still comes back
// with 200.
TEST(WindowScheme, FilmWithQueryOrFragmentIsStillTheFilm) {
    Shared shared;
    for (const char* uri : {"corvale://localhost/splash.mp4?v=2", "corvale://localhost/splash.mp4#t=1"}) {
        const Answer a = serve(uri, std::nullopt, shared);
        EXPECT_EQ(a.status, 200u) << uri;
        EXPECT_EQ(a.body().size(), film_bytes().size()) << uri;
    }
}

// An empty URI and a bare host both map to "/". A single slash after the scheme, as in
// "corvale:/rail", still yields "/rail".
TEST(WindowScheme, PathOf) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"corvale://localhost/a/b?c#d", "/a/b"}, {"corvale://localhost", "/"},  {"corvale://localhost?x", "/"},
        {"corvale://localhost/#x", "/"},         {"corvale:/rail", "/rail"},     {"", "/"},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(path_of(uri), path) << uri;
}

}  // namespace
}  // namespace tarvex::ui::window_parts
