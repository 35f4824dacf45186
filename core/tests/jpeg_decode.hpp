// Reading back what the app encodes: a JPEG into RGB pixels, and base64 into bytes. Shared by
// the tests of the encoder and those of the captures that the app sends.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>

namespace tarvex::testing {

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::string error;
};

struct DecodeFailure {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] inline void decode_failed(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<DecodeFailure*>(cinfo->err)->jump, 1); }

// Plain C state only between the setjmp and a possible longjmp.
inline bool decode_into(jpeg_decompress_struct* d, const std::vector<std::uint8_t>* jpeg, Decoded* out) {
    if (setjmp(reinterpret_cast<DecodeFailure*>(d->err)->jump)) return false;
    jpeg_create_decompress(d);
    jpeg_mem_src(d, jpeg->data(), static_cast<unsigned long>(jpeg->size()));
    jpeg_read_header(d, TRUE);
    d->out_color_space = JCS_RGB;
    jpeg_start_decompress(d);
    out->width = static_cast<int>(d->output_width);
    out->height = static_cast<int>(d->output_height);
    out->rgb.resize(std::size_t{d->output_width} * d->output_height * 3);
    while (d->output_scanline < d->output_height) {
        JSAMPROW row = out->rgb.data() + std::size_t{d->output_scanline} * d->output_width * 3;
        jpeg_read_scanlines(d, &row, 1);
    }
    jpeg_finish_decompress(d);
    return true;
}

inline Decoded decode(const std::vector<std::uint8_t>& jpeg) {
    Decoded out;
    jpeg_decompress_struct d{};
    DecodeFailure failure{};
    d.err = jpeg_std_error(&failure.pub);
    failure.pub.error_exit = decode_failed;
    if (!decode_into(&d, &jpeg, &out)) {
        char text[JMSG_LENGTH_MAX];
        (*d.err->format_message)(reinterpret_cast<j_common_ptr>(&d), text);
        out.error = text;
    }
    jpeg_destroy_decompress(&d);
    return out;
}

// Standard base64 with "=" padding; none when a character is not of its alphabet.
inline std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char ch : text) {
        if (ch == '=') break;
        int v = -1;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        if (v < 0) return std::nullopt;
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        if ((count += 6) >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

}  // namespace tarvex::testing
