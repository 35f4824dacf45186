// The "corvale" scheme: which page or which bytes of the film each request gets.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "window_imp.hpp"

namespace tarvex::window::imp {
namespace {

std::string bytes_of(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }
std::string film_slice(std::size_t from, std::size_t count) { return bytes_of(film_bytes().subspan(from, count)); }

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(WindowScheme, FilmAnswersByRange) {
    const std::size_t n = film_bytes().size();
    ASSERT_GE(n, 16u);
    const std::string total = std::to_string(n);
    const Headers plain = {{"content-type", "video/mp4"}, {"accept-ranges", "bytes"}};
    auto with_range = [&](std::string range) {
        Headers h = plain;
        h.emplace_back("content-range", std::move(range));
        return h;
    };
    struct Case {
        std::optional<std::string> range;
        unsigned status;
        Headers headers;
        std::string body;
    };
    const Case cases[] = {
        {std::nullopt, 200, plain, film_slice(0, n)},
        {"bytes=0-", 206, with_range("bytes 0-" + std::to_string(n - 1) + "/" + total), film_slice(0, n)},
        {"bytes=0-1", 206, with_range("bytes 0-1/" + total), film_slice(0, 2)},
        {"bytes=10-", 206, with_range("bytes 10-" + std::to_string(n - 1) + "/" + total), film_slice(10, n - 10)},
        {"bytes=-5", 206, with_range(fmt::format("bytes {}-{}/{}", n - 5, n - 1, n)), film_slice(n - 5, 5)},
        {"bytes=0-99999999", 206, with_range("bytes 0-" + std::to_string(n - 1) + "/" + total), film_slice(0, n)},
        {"bytes=" + total + "-", 416, with_range("bytes */" + total), ""},
        {"bytes=0-1,5-6", 200, plain, film_slice(0, n)},
        {"bytes=5-3", 200, plain, film_slice(0, n)},
        {"items=0-1", 200, plain, film_slice(0, n)},
        // Not visible ASCII: as if there were no range at all.
        {std::string("bytes=0-1\x01", 10), 200, plain, film_slice(0, n)},
        {"bytes=0-1\xc3\xa9", 200, plain, film_slice(0, n)},
        {"\tbytes=0-1", 206, with_range("bytes 0-1/" + total), film_slice(0, 2)},
    };
    Shared shared;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.value_or("(none)"));
        const Answer a = serve("corvale://localhost/splash.mp4", c.range, shared);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.headers, c.headers);
        EXPECT_EQ(bytes_of(a.body()), c.body);
        // The film is handed over in place, never copied.
        if (!c.body.empty()) {
            EXPECT_GE(a.body().data(), film_bytes().data());
            EXPECT_LE(a.body().data() + a.body().size(), film_bytes().data() + n);
        }
    }
}

TEST(WindowScheme, PagesForEveryOtherPath) {
    Shared shared;
    shared.status.signed_in = true;
    shared.status.accounts = {"acme", "beta"};
    shared.status.account = "acme";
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
        const Answer a = serve(c.uri, "bytes=0-1", shared);
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.headers, html);
        EXPECT_EQ(bytes_of(a.body()), window::page(c.path, status));
        EXPECT_TRUE(a.film.empty());
    }
    // The page is made from the status as it is now.
    EXPECT_NE(bytes_of(serve("corvale://localhost/rail", std::nullopt, shared).body()), window::page("/rail", Status{}));
}

TEST(WindowScheme, FilmWithQueryOrFragmentIsStillTheFilm) {
    Shared shared;
    for (const char* uri : {"corvale://localhost/splash.mp4?v=2", "corvale://localhost/splash.mp4#t=1"}) {
        const Answer a = serve(uri, std::nullopt, shared);
        EXPECT_EQ(a.status, 200u) << uri;
        EXPECT_EQ(a.body().size(), film_bytes().size()) << uri;
    }
}

TEST(WindowScheme, PathOf) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"corvale://localhost/a/b?c#d", "/a/b"}, {"corvale://localhost", "/"},  {"corvale://localhost?x", "/"},
        {"corvale://localhost/#x", "/"},         {"corvale:/rail", "/rail"},     {"", "/"},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(path_of(uri), path) << uri;
}

}  // namespace
}  // namespace tarvex::window::imp
