// A second launch of the app under the id given: it tells the first one, prints where the first
// said the launch led ("window", "browser", or "-" when it did not say) and ends with 0; it ends
// with 3 when it found no first one and would have become the app itself. Its startup id is
// handed over as the app's is (DESKTOP_STARTUP_ID).
#include <cstdio>

#include <gtk/gtk.h>

#include "loop.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    tarvex::ui::Claim claim = tarvex::ui::claim(argv[1], [] { return std::optional<tarvex::ui::Reopened>(); },
                                                      tarvex::ui::startup_id());
    if (claim.first) return 3;
    const char* led = !claim.done                                   ? "-"
                      : *claim.done == tarvex::ui::Reopened::Window ? "window"
                                                                     : "browser";
    std::fputs(led, stdout);
    return 0;
}
