// The splash film, embedded from the committed splash.mp4 (scripts/make-splash remakes it): the
// build only copies its bytes in, so making a build never needs an encoder.
#include <cstdint>
#include <span>

#include "window_parts.hpp"

#ifndef TARVEX_FILM
#error "TARVEX_FILM names the film to embed; the build sets it"
#endif

// Hidden, so that the symbols stay inside whatever binary or module links the interface.
asm(R"(
    .pushsection .rodata.tarvex_film, "a"
    .balign 16
    .hidden tarvex_film_start
    .hidden tarvex_film_end
tarvex_film_start:
    .incbin ")" TARVEX_FILM R"("
tarvex_film_end:
    .popsection
)");

extern "C" {
extern const std::uint8_t tarvex_film_start[] __attribute__((visibility("hidden")));
extern const std::uint8_t tarvex_film_end[] __attribute__((visibility("hidden")));
}

namespace tarvex::ui::window_parts {

std::span<const std::uint8_t> film_bytes() { return {tarvex_film_start, tarvex_film_end}; }

}  // namespace tarvex::ui::window_parts
