// What pages and downloads hand the app (page messages, suggested file names, addresses, Range
// headers) must never crash it, and the names and ranges made from them must stay safe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloads.hpp"
#include "text.hpp"
#include "window.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto message = window::from_page(input)) (void)window::accepts(*message, PageSource::App);

    const std::string name = downloads::file_name(input);
    if (name.empty() || name.size() > downloads::max_name_bytes || !text::valid_utf8(name) || name.front() == '.' ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        downloads::file_name(name) != name)
        std::abort();

    for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{513109}}) {
        const Span span = window::part(input, length);
        if (span.kind == Span::Kind::Range && (span.start > span.end || span.end >= length)) std::abort();
    }

    (void)window::stays(input, "https://acme.corvale.app/", window::local_base);
    (void)downloads::download(input, "https://acme.corvale.app/", window::local_base);
    return 0;
}
