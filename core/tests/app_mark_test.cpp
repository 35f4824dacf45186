/*
 * Checks that app_mark::svg() draws the pages' logo mark alone on a 256 by 256 canvas. The logo
 * markup is split at its first "</svg>": the part before it is the mark, and the rest is the word
 * mark. Every mark path must appear verbatim in the output, and the word mark must not. A nested
 * svg must place the mark in the middle of the square, keeping its 858:501 shape.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app_mark.hpp"
#include "window.hpp"

namespace {

using namespace tarvex;

// The key starts with a space, so "x" doesn't match inside another name such as "viewBox". A
// missing attribute gives -1. stod stops at the closing quote.
double attribute(std::string_view tag, std::string_view name) {
    const std::string key = " " + std::string(name) + "=\"";
    const std::size_t at = tag.find(key);
    if (at == std::string_view::npos) return -1;
    return std::stod(std::string(tag.substr(at + key.size())));
}

TEST(AppMark, IsThePagesMarkCentredOnASquare) {
    const auto svg = app_mark::svg();
    ASSERT_TRUE(svg.ok()) << svg.error().text();
    const std::string_view logo = window::logo_markup();
    const std::string_view mark = logo.substr(0, logo.find("</svg>"));
    const std::string_view word = logo.substr(logo.find("</svg>"));

    EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" "
                                 "viewBox=\"0 0 256 256\">"))
        << *svg;
    // The mark's own paths and box, as the pages draw them; nothing of the word mark.
    for (std::size_t at = mark.find("<path"); at != std::string_view::npos; at = mark.find("<path", at + 1)) {
        // The +2 keeps the self-closing "/>" in the matched path.
        const std::string_view path = mark.substr(at, mark.find("/>", at) + 2 - at);
        EXPECT_NE(svg->find(path), std::string::npos) << path;
    }
    EXPECT_NE(svg->find("viewBox=\"198 366 858 501\""), std::string::npos) << *svg;
    const std::size_t word_path = word.find("<path");
    ASSERT_NE(word_path, std::string_view::npos);
    // The first 40 characters of the word mark's first path are enough to recognise it.
    EXPECT_EQ(svg->find(word.substr(word_path, 40)), std::string::npos);

    // Inside the square, in its middle, with the mark's proportions.
    const std::string_view inner = std::string_view(*svg).substr(svg->find("<svg x="));
    const double x = attribute(inner, "x"), y = attribute(inner, "y");
    const double w = attribute(inner, "width"), h = attribute(inner, "height");
    EXPECT_GT(x, 0);
    EXPECT_GT(y, 0);
    // Centred means the box's midpoint is at 128 on each axis.
    EXPECT_NEAR(x + w / 2, 128, 0.01);
    EXPECT_NEAR(y + h / 2, 128, 0.01);
    EXPECT_NEAR(w / h, 858.0 / 501.0, 0.001);
}

}  // namespace
