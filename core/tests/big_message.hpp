// Server messages as large as the reader takes, in the shapes that cost it most.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex::testing {

inline constexpr std::size_t largest_message = std::size_t{16} << 20;

// The head, the element repeated (comma-separated) until the text reaches `size`, and the tail.
inline std::string repeated(std::string_view head, std::string_view element, std::string_view tail = "]}",
                            std::size_t size = largest_message) {
    std::string text(head);
    text.reserve(size + element.size() + tail.size() + 1);
    while (text.size() < size) {
        text += element;
        text += ',';
    }
    text += element;
    text += tail;
    return text;
}

}  // namespace tarvex::testing
