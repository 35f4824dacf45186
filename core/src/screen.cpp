#include "screen.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <jerror.h>
#include <jpeglib.h>

#include "base64.hpp"
#include "text.hpp"

namespace tarvex {
namespace {

constexpr std::uint64_t too_many_pixels = std::uint64_t{1} << 62;

// Cell `c` of `n` over `len` source pixels covers [lo, hi): never empty, never past the end.
struct Range {
    std::uint64_t lo, hi;
};
inline Range cell(std::uint64_t c, std::uint64_t n, std::uint64_t len) {
    const std::uint64_t lo = std::min(c * len / n, len - 1);
    const std::uint64_t hi = (c + 1) * len / n;
    return {lo, hi > lo ? std::min(hi, len) : lo + 1};
}

inline std::uint32_t grey(const std::uint8_t* bgra) {
    return (77u * bgra[2] + 150u * bgra[1] + 29u * bgra[0]) >> 8;
}

// Where the thumbnail samples one cell along one axis: up to 8 evenly spread points.
struct Samples {
    std::uint32_t n = 0;
    std::uint64_t at[8] = {};
};
inline Samples samples(std::uint64_t c, std::uint64_t cells, std::uint64_t len) {
    const Range r = cell(c, cells, len);
    const std::uint64_t span = r.hi - r.lo;
    Samples s;
    s.n = static_cast<std::uint32_t>(std::min<std::uint64_t>(span, 8));
    for (std::uint32_t i = 0; i < s.n; ++i) s.at[i] = r.lo + (2 * i + 1) * span / (2 * s.n);
    return s;
}

}  // namespace

std::optional<Thumb> Thumb::of(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
    const std::uint64_t area = std::uint64_t{width} * height;
    if (width == 0 || height == 0 || area >= too_many_pixels || pixels.size() < area * 4) return std::nullopt;

    const std::uint64_t stride = std::uint64_t{width} * 4;
    Samples xs[columns];
    for (std::uint32_t cx = 0; cx < columns; ++cx) {
        xs[cx] = samples(cx, columns, width);
        for (std::uint32_t i = 0; i < xs[cx].n; ++i) xs[cx].at[i] *= 4;  // byte offsets within a row
    }

    Thumb t;
    const std::uint8_t* base = pixels.data();
    for (std::uint32_t cy = 0; cy < rows; ++cy) {
        const Samples ys = samples(cy, rows, height);
        const std::uint8_t* row[8];
        for (std::uint32_t j = 0; j < ys.n; ++j) row[j] = base + ys.at[j] * stride;
        for (std::uint32_t cx = 0; cx < columns; ++cx) {
            const Samples& x = xs[cx];
            std::uint32_t sum = 0;
            for (std::uint32_t j = 0; j < ys.n; ++j)
                for (std::uint32_t i = 0; i < x.n; ++i) sum += grey(row[j] + x.at[i]);
            t.cells[cy * columns + cx] = static_cast<std::uint8_t>(sum / (x.n * ys.n));
        }
    }
    return t;
}

float Thumb::difference(const Thumb& a, const Thumb& b) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += static_cast<std::uint32_t>(std::abs(int{a.cells[i]} - int{b.cells[i]}));
    return static_cast<float>(sum) / static_cast<float>(size * 255);
}

bool Watcher::look(Thumb thumbnail, std::uint64_t now) {
    if (!changed || Thumb::difference(*changed, thumbnail) >= change_threshold) {
        changed = thumbnail;
        changed_at = now;
        return false;
    }
    // Still: `changed` stays, so a slow drift adds up until it counts as a change.
    if (sat_sub(now, changed_at) < settle_ms) return false;
    if (sent && (!(Thumb::difference(*sent, thumbnail) > min_capture_difference) ||
                 sat_sub(now, sent_at) < min_interval_ms))
        return false;
    sent = thumbnail;
    sent_at = now;
    return true;
}

namespace screen {
namespace {

// ---- Box scaling -------------------------------------------------------------------------

// Exact n / d for 32-bit n and d ≥ 2 by one multiplication (Lemire, Kaser and Kurz, 2019):
// a division per channel per pixel would cost more than the whole vertical pass.
struct Divisor {
    std::uint64_t m = 0;
    std::uint32_t d = 1;
    explicit Divisor(std::uint32_t divisor = 1) : m(divisor > 1 ? ~std::uint64_t{0} / divisor + 1 : 0), d(divisor) {}
    std::uint32_t operator()(std::uint32_t n) const {
        return d == 1 ? n : static_cast<std::uint32_t>((static_cast<unsigned __int128>(m) * n) >> 64);
    }
};

// Makes the rows of the scaled picture one at a time, as BGRX. Each output pixel is the rounded
// mean of its box of source pixels. Source rows are first summed column by column over a band of
// columns (a loop the compiler vectorises), then the bands are folded into per-pixel totals.
class Scaler {
public:
    Scaler(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t ow, std::uint32_t oh)
        : pixels_(pixels), width_(width), height_(height), ow_(ow), oh_(oh), cols_(ow), col_div_(ow),
          acc_(std::size_t{band} * 4), totals_(std::size_t{ow} * 3) {
        for (std::uint32_t ox = 0; ox < ow; ++ox) {
            cols_[ox] = cell(ox, ow, width);
            const std::uint64_t bw = cols_[ox].hi - cols_[ox].lo;
            widest_ = std::max(widest_, bw);
            col_div_[ox] = Divisor(bw <= UINT32_MAX ? static_cast<std::uint32_t>(bw) : 1);
        }
    }

    void row(std::uint32_t oy, std::uint8_t* out) {
        const Range rows = cell(oy, oh_, height_);
        const std::uint64_t bh = rows.hi - rows.lo;
        std::fill(totals_.begin(), totals_.end(), 0);

        // Boxes tile the source in order (the output is never larger than the source), so one
        // cursor walks the output columns while the bands walk the source columns.
        std::uint32_t ox = 0;
        for (std::uint64_t x0 = 0; x0 < width_; x0 += band) {
            const std::uint64_t x1 = std::min<std::uint64_t>(x0 + band, width_);
            const std::size_t n = static_cast<std::size_t>(x1 - x0) * 4;
            // A 32-bit column sum holds 2²⁴ rows of 255 with room to spare.
            for (std::uint64_t y0 = rows.lo; y0 < rows.hi; y0 += max_rows_per_sum) {
                const std::uint64_t y1 = std::min(y0 + max_rows_per_sum, rows.hi);
                std::uint32_t* acc = acc_.data();
                std::fill_n(acc, n, 0);
                for (std::uint64_t y = y0; y < y1; ++y) {
                    const std::uint8_t* src = pixels_ + (y * width_ + x0) * 4;
                    for (std::size_t k = 0; k < n; ++k) acc[k] += src[k];
                }
                std::uint32_t o = ox;
                for (std::uint64_t x = x0; x < x1;) {
                    while (x >= cols_[o].hi) ++o;
                    const std::uint64_t end = std::min(cols_[o].hi, x1);
                    std::uint64_t b = 0, g = 0, r = 0;
                    for (; x < end; ++x) {
                        const std::uint32_t* a = acc + (x - x0) * 4;
                        b += a[0];
                        g += a[1];
                        r += a[2];
                    }
                    std::uint64_t* t = &totals_[std::size_t{o} * 3];
                    t[0] += b;
                    t[1] += g;
                    t[2] += r;
                }
            }
            while (ox + 1 < ow_ && cols_[ox].hi <= x1) ++ox;
        }

        // (sum + count / 2) / count. While count × 256 fits 32 bits, n / (bw × bh) is done as
        // (n / bh) / bw, both by multiplication; larger boxes take the plain division.
        const bool small = bh <= (std::uint64_t{1} << 24) && widest_ * bh <= (std::uint64_t{1} << 24);
        const Divisor by_rows(small ? static_cast<std::uint32_t>(bh) : 1);
        for (std::uint32_t x = 0; x < ow_; ++x) {
            const std::uint64_t count = (cols_[x].hi - cols_[x].lo) * bh;
            const std::uint64_t* t = &totals_[std::size_t{x} * 3];
            std::uint8_t* p = out + std::size_t{x} * 4;
            for (int c = 0; c < 3; ++c) {
                const std::uint64_t sum = t[c] + count / 2;
                p[c] = static_cast<std::uint8_t>(small ? col_div_[x](by_rows(static_cast<std::uint32_t>(sum))) : sum / count);
            }
            p[3] = 0xFF;
        }
    }

private:
    static constexpr std::uint64_t band = 4096;
    static constexpr std::uint64_t max_rows_per_sum = std::uint64_t{1} << 24;

    const std::uint8_t* pixels_;
    std::uint64_t width_, height_;
    std::uint32_t ow_, oh_;
    std::vector<Range> cols_;
    std::vector<Divisor> col_div_;
    std::uint64_t widest_ = 0;
    std::vector<std::uint32_t> acc_;
    std::vector<std::uint64_t> totals_;
};

// ---- libjpeg glue ------------------------------------------------------------------------
//
// libjpeg reports errors through error_exit, which by default prints and calls exit(). Ours
// keeps the message and longjmps back to the function that set the jump. Everything that
// lives across a setjmp is a plain C struct in the caller's frame; the functions that call
// setjmp hold no object with a destructor, and the row producers never allocate.

struct Failure {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void fail(j_common_ptr cinfo) {
    auto* f = reinterpret_cast<Failure*>(cinfo->err);
    f->message[0] = '\0';
    (*cinfo->err->format_message)(cinfo, f->message);
    std::longjmp(f->jump, 1);
}

void say_nothing(j_common_ptr) {}  // warnings stay inside: the core does no output

// A growing malloc'd buffer: libjpeg calls back into it from C, so nothing here may throw.
struct Sink {
    jpeg_destination_mgr pub;
    unsigned char* data;
    std::size_t capacity;
    std::size_t size;
};

void sink_init(j_compress_ptr cinfo) {
    auto* s = reinterpret_cast<Sink*>(cinfo->dest);
    s->pub.next_output_byte = s->data;
    s->pub.free_in_buffer = s->capacity;
}

boolean sink_grow(j_compress_ptr cinfo) {
    auto* s = reinterpret_cast<Sink*>(cinfo->dest);
    const std::size_t used = s->capacity;  // called only when the buffer is full
    const std::size_t grown = s->capacity * 2;
    auto* data = static_cast<unsigned char*>(std::realloc(s->data, grown));
    if (data == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    s->data = data;
    s->capacity = grown;
    s->pub.next_output_byte = data + used;
    s->pub.free_in_buffer = grown - used;
    return TRUE;
}

void sink_term(j_compress_ptr cinfo) {
    auto* s = reinterpret_cast<Sink*>(cinfo->dest);
    s->size = s->capacity - s->pub.free_in_buffer;
}

struct Job {
    jpeg_compress_struct cinfo;
    Failure failure;
    Sink sink;
};

// Hands out rows for jpeg_write_scanlines; fills `*rows` and returns how many (at least one).
class Rows {
public:
    virtual JDIMENSION next(JDIMENSION first, JSAMPARRAY* rows) noexcept = 0;

protected:
    ~Rows() = default;
};

// The frame's own rows, unchanged: libjpeg reads BGRX directly and ignores the fourth byte.
class FrameRows final : public Rows {
public:
    explicit FrameRows(std::vector<JSAMPROW> rows) : rows_(std::move(rows)) {}
    JDIMENSION next(JDIMENSION first, JSAMPARRAY* rows) noexcept override {
        *rows = rows_.data() + first;
        return static_cast<JDIMENSION>(rows_.size() - first);
    }

private:
    std::vector<JSAMPROW> rows_;
};

class ScaledRows final : public Rows {
public:
    static constexpr JDIMENSION batch = 16;  // two rows of 8 × 8 blocks at full chroma resolution
    ScaledRows(Scaler scaler, std::uint32_t ow, std::uint32_t oh)
        : scaler_(std::move(scaler)), oh_(oh), buffer_(std::size_t{ow} * 4 * batch) {
        for (JDIMENSION i = 0; i < batch; ++i) rows_[i] = buffer_.data() + std::size_t{i} * ow * 4;
    }
    JDIMENSION next(JDIMENSION first, JSAMPARRAY* rows) noexcept override {
        const JDIMENSION n = std::min<JDIMENSION>(batch, oh_ - first);
        for (JDIMENSION i = 0; i < n; ++i) scaler_.row(first + i, rows_[i]);
        *rows = rows_;
        return n;
    }

private:
    Scaler scaler_;
    std::uint32_t oh_;
    std::vector<std::uint8_t> buffer_;
    JSAMPROW rows_[batch];
};

// Sets everything up and starts the compressor; false with the library's message on failure.
bool start(Job* job, std::uint32_t ow, std::uint32_t oh, int quality) {
    if (setjmp(job->failure.jump)) return false;
    jpeg_create_compress(&job->cinfo);
    job->cinfo.dest = &job->sink.pub;
    job->cinfo.image_width = ow;
    job->cinfo.image_height = oh;
    job->cinfo.input_components = 4;
    job->cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&job->cinfo);  // YCbCr, JFIF, the Annex K tables
    for (int c = 0; c < job->cinfo.num_components; ++c) {
        job->cinfo.comp_info[c].h_samp_factor = 1;
        job->cinfo.comp_info[c].v_samp_factor = 1;
    }
    job->cinfo.dct_method = JDCT_ISLOW;
    job->cinfo.optimize_coding = FALSE;
    jpeg_set_quality(&job->cinfo, quality, TRUE);  // clamps to 1–100, entries to 1–255
    jpeg_start_compress(&job->cinfo, TRUE);
    return true;
}

bool finish(Job* job, Rows* rows) {
    if (setjmp(job->failure.jump)) return false;
    while (job->cinfo.next_scanline < job->cinfo.image_height) {
        JSAMPARRAY batch = nullptr;
        const JDIMENSION n = rows->next(job->cinfo.next_scanline, &batch);
        jpeg_write_scanlines(&job->cinfo, batch, n);
    }
    jpeg_finish_compress(&job->cinfo);
    return true;
}

// Owns the C state of one encoding and releases it on every path.
struct JobGuard {
    Job* job;
    ~JobGuard() {
        jpeg_destroy_compress(&job->cinfo);
        std::free(job->sink.data);
    }
};

}  // namespace

Result<Jpeg> encode_jpeg(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                         std::uint32_t max_width, std::uint8_t quality) {
    const std::uint64_t area = std::uint64_t{width} * height;
    if (area >= too_many_pixels) return Error("frame too large");
    if (width == 0 || height == 0 || pixels.size() < area * 4)
        return Error(fmt::format("not a whole {}×{} frame ({} bytes)", width, height, pixels.size()));

    const std::uint32_t ow = std::min(width, std::max(max_width, 1u));
    const std::uint64_t oh = std::max<std::uint64_t>((std::uint64_t{ow} * height + width / 2) / width, 1);
    if (oh > max_capture_height) return Error(fmt::format("a {}×{} window is too tall to send", width, height));

    Job job{};
    const JobGuard guard{&job};
    job.cinfo.err = jpeg_std_error(&job.failure.pub);
    job.failure.pub.error_exit = fail;
    job.failure.pub.output_message = say_nothing;
    job.sink.pub.init_destination = sink_init;
    job.sink.pub.empty_output_buffer = sink_grow;
    job.sink.pub.term_destination = sink_term;
    job.sink.capacity = std::max<std::size_t>(std::size_t{ow} * oh, 1 << 16);  // about 1 byte a pixel
    job.sink.data = static_cast<unsigned char*>(std::malloc(job.sink.capacity));
    if (job.sink.data == nullptr) return Error("out of memory for a JPEG");

    if (!start(&job, ow, static_cast<std::uint32_t>(oh), quality)) return Error(job.failure.message);

    // Only after the encoder accepted the size are the row buffers made.
    bool ok;
    if (ow == width && oh == height) {
        std::vector<JSAMPROW> rows(height);
        for (std::uint32_t y = 0; y < height; ++y)
            rows[y] = const_cast<JSAMPROW>(pixels.data() + std::uint64_t{y} * width * 4);  // only read
        FrameRows source(std::move(rows));
        ok = finish(&job, &source);
    } else {
        ScaledRows source(Scaler(pixels.data(), width, height, ow, static_cast<std::uint32_t>(oh)), ow,
                          static_cast<std::uint32_t>(oh));
        ok = finish(&job, &source);
    }
    if (!ok) return Error(job.failure.message);

    return Jpeg{std::vector<std::uint8_t>(job.sink.data, job.sink.data + job.sink.size), ow,
                static_cast<std::uint32_t>(oh)};
}

Result<ClientMessage> capture_message(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
    for (const std::uint8_t quality : qualities) {
        Jpeg jpeg = TRY(encode_jpeg(width, height, pixels, max_capture_width, quality));
        if (base64::encoded_size(jpeg.bytes.size()) > max_base64_size) continue;
        return ClientMessage{ClientMessage::Capture{media_type, base64::encode(jpeg.bytes), jpeg.width, jpeg.height}};
    }
    return Error("the capture is too large to send");
}

}  // namespace screen
}  // namespace tarvex
