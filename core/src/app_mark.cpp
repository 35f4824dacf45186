/*
 * Builds the app's square SVG icon from the pages' logo markup. It cuts out the first inline svg
 * element, reads the four numbers of its viewBox, and nests that element's contents, scaled and
 * centred, inside a dark rounded square. When the logo lacks any of these parts, it returns an
 * Error instead of a picture.
 */
#include "app_mark.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "window.hpp"

namespace tarvex::app_mark {

namespace {

// The square's side, and the share of it that the mark's width takes.
constexpr double side = 256;
constexpr double mark_share = 0.72;
constexpr std::string_view tile = "#000000";
constexpr std::string_view ink = "#fbf8f2";  // the splash's colours

// Skips leading spaces, then parses one number and moves the view past it; on a parse failure it
// returns nullopt.
std::optional<double> number(std::string_view& text) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    double value = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failed != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

Result<std::string> svg() {
    const std::string_view logo = window::logo_markup();
    const std::size_t open = logo.find("<svg");
    const std::size_t close = logo.find("</svg>", open);
    if (open == std::string_view::npos || close == std::string_view::npos) return Error("the logo has no picture");
    const std::string_view mark = logo.substr(open, close - open);

    constexpr std::string_view box_attribute = "viewBox=\"";
    const std::size_t box_at = mark.find(box_attribute);
    const std::size_t tag_end = mark.find('>');
    if (box_at == std::string_view::npos || tag_end == std::string_view::npos || box_at > tag_end)
        return Error("the logo's mark has no viewBox");
    const std::string_view box_text = mark.substr(box_at + box_attribute.size(), tag_end);
    // The attribute's value ends at its closing quote.
    const std::string_view box = box_text.substr(0, box_text.find('"'));
    std::string_view rest = box;
    const auto x = number(rest), y = number(rest), width = number(rest), height = number(rest);
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0)
        return Error(fmt::format("the logo's mark has a viewBox that is not four numbers: {}", box));
    // Everything between the opening tag's '>' and the closing "</svg>" is copied into the icon
    // unchanged.
    const std::string_view paths = mark.substr(tag_end + 1);
    if (paths.find("<path") == std::string_view::npos) return Error("the logo's mark has no path");

    // The mark is 184.32 wide; its height keeps the viewBox's proportions. For example, a viewBox
    // of "0 0 100 50" gives h = 92.16, which centres the mark at x 35.84 and y 81.92, with corner
    // radius 56.32.
    const double w = side * mark_share;
    const double h = w * *height / *width;
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\">"
        "<rect width=\"{0}\" height=\"{0}\" rx=\"{1}\" fill=\"{2}\"/>"
        "<svg x=\"{3:.3f}\" y=\"{4:.3f}\" width=\"{5:.3f}\" height=\"{6:.3f}\" viewBox=\"{7}\" fill=\"{8}\">{9}</svg>"
        "</svg>\n",
        side, side * 0.22, tile, (side - w) / 2, (side - h) / 2, w, h, box, ink, paths);
}

}  // namespace tarvex::app_mark
