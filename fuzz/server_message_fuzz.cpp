// Any bytes from the server must give a message or an error value: never a crash, a hang or
// undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = tarvex::ServerMessage::deserialize(std::string_view(reinterpret_cast<const char*>(data), size));
    if (r.ok()) (void)r->v.index();
    else (void)r.error().text();
    return 0;
}
