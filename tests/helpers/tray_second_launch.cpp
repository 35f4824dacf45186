// A second launch of the app under the id given: it tells the first one and ends with 0; it
// ends with 3 when it found no first one and would have become the app itself.
#include <gtk/gtk.h>

#include "loop.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    tarvex::ui::Claim claim = tarvex::ui::claim(argv[1], [] {});
    return claim.first ? 3 : 0;
}
