#include "screen.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        // Each sampled row is read once, left to right, which keeps the prefetcher with us.
        std::uint32_t sums[columns] = {};
        for (std::uint32_t j = 0; j < ys.n; ++j) {
            const std::uint8_t* row = base + ys.at[j] * stride;
            for (std::uint32_t cx = 0; cx < columns; ++cx) {
                const Samples& x = xs[cx];
                std::uint32_t sum = 0;
                for (std::uint32_t i = 0; i < x.n; ++i) sum += grey(row + x.at[i]);
                sums[cx] += sum;
            }
        }
        for (std::uint32_t cx = 0; cx < columns; ++cx)
            t.cells[cy * columns + cx] = static_cast<std::uint8_t>(sums[cx] / (xs[cx].n * ys.n));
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
    if (spent(thumbnail) || (sent && sat_sub(now, sent_at) < min_interval_ms)) return false;
    sent = thumbnail;
    sent_at = now;
    return true;
}

bool Watcher::spent(const Thumb& thumbnail) const {
    return sent && !(Thumb::difference(*sent, thumbnail) > min_capture_difference);
}

namespace screen {

// ---- Box scaling -------------------------------------------------------------------------

// Makes the rows of the scaled picture one at a time, as BGRX; each output pixel is the rounded
// mean of its box of source pixels. The rows of a box are first summed column by column (a loop
// the compiler vectorises), then each box's columns are added up.
//
// Boxes tile the source (the output is never larger than it), so their widths take at most two
// values, floor and ceiling of width / ow, and their heights likewise: at most four pixel
// counts. While a box has fewer than 65,536 pixels the sums fit 32 bits and the rounded mean
// (sum + count / 2) / count is one multiplication by ⌊2⁴⁰ / count⌋ + 1 and a shift, exact
// because (sum + count / 2) × count < 256 × 65,536² = 2⁴⁰. Larger boxes take 64-bit sums and a
// plain division.
//
// A frame of exactly twice the output's width and height (a 4K window sized to 1920 wide) has
// boxes of 2 × 2 only, and takes a path of its own: (a + b + c + d + 2) >> 2 is the same
// rounded mean, straight from the two source rows without the column sums' trip through memory.
class Scaler {
public:
    Scaler(std::uint32_t width, std::uint32_t height, std::uint32_t ow, std::uint32_t oh)
        : width_(width), height_(height), oh_(oh), cols_(ow), wide_(ow) {
        halves_ = std::uint64_t{width} == std::uint64_t{ow} * 2 && std::uint64_t{height} == std::uint64_t{oh} * 2;
        if (halves_) return;  // none of what follows is read on that path
        std::uint64_t bw_min = UINT64_MAX, bw_max = 0, bh_min = UINT64_MAX, bh_max = 0;
        for (std::uint32_t ox = 0; ox < ow; ++ox) {
            cols_[ox] = cell(ox, ow, width);
            bw_min = std::min(bw_min, cols_[ox].hi - cols_[ox].lo);
            bw_max = std::max(bw_max, cols_[ox].hi - cols_[ox].lo);
        }
        for (std::uint32_t oy = 0; oy < oh; ++oy) {
            const Range r = cell(oy, oh, height);
            bh_min = std::min(bh_min, r.hi - r.lo);
            bh_max = std::max(bh_max, r.hi - r.lo);
        }
        fast_ = bw_max - bw_min <= 1 && bh_max - bh_min <= 1 && bw_max * bh_max < (std::uint64_t{1} << 16);
        bh_narrow_ = bh_min;
        for (std::uint32_t ox = 0; ox < ow; ++ox) wide_[ox] = cols_[ox].hi - cols_[ox].lo != bw_min;
        if (fast_)
            for (int tall = 0; tall < 2; ++tall)
                for (int wide = 0; wide < 2; ++wide) {
                    const std::uint64_t count = (bw_min + wide) * (bh_min + tall);
                    means_[tall * 2 + wide] = {(std::uint64_t{1} << 40) / count + 1, static_cast<std::uint32_t>(count / 2)};
                }
        else
            totals_.resize(std::size_t{ow} * 3);

        // The column sums cover at most `band` source columns at a time, so they stay in cache
        // and never grow with the frame's width: the fast path takes groups of whole boxes (or
        // one box, under 65,536 columns), the exact path cuts boxes where it must.
        std::uint64_t widest = band;
        if (fast_)
            for (std::uint32_t first = 0; first < ow;) {
                std::uint32_t last = first + 1;
                while (last < ow && cols_[last].hi - cols_[first].lo <= band) ++last;
                groups_.push_back({first, last});
                widest = std::max(widest, cols_[last - 1].hi - cols_[first].lo);
                first = last;
            }
        acc_.resize(widest * 4);
    }

    Range rows(std::uint32_t oy) const noexcept { return cell(oy, oh_, height_); }

    // Output row `oy` from its source rows: the first of them at `first`, each `stride` bytes
    // after the one before.
    void row(std::uint32_t oy, const std::uint8_t* first, std::size_t stride, std::uint8_t* out) noexcept {
        if (halves_) return halve_row(first, first + stride, cols_.size(), out);
        const Range rows = cell(oy, oh_, height_);
        first_ = first;
        first_row_ = rows.lo;
        stride_ = stride;
        if (!fast_) return exact_row(rows, out);
        for (const Group& g : groups_) fast_row(rows, g, out);
    }

private:
    static constexpr std::uint64_t band = 1024;
    // A 32-bit column sum holds 2²⁴ rows of 255 with room to spare.
    static constexpr std::uint64_t max_rows_per_sum = std::uint64_t{1} << 24;

    struct Group {
        std::uint32_t first, last;
    };
    struct Mean {
        std::uint64_t multiplier;
        std::uint32_t half;
    };

    // acc = the rows [y0, y1) of the source columns [x0, x0 + n / 4), per byte.
    void sum_rows(std::uint64_t y0, std::uint64_t y1, std::uint64_t x0, std::size_t n) noexcept {
        std::uint32_t* acc = acc_.data();
        const std::uint8_t* src = first_ + (y0 - first_row_) * stride_ + x0 * 4;
        add_row<false>(src, acc, n);
        for (std::uint64_t y = y0 + 1; y < y1; ++y) {
            src += stride_;
            add_row<true>(src, acc, n);
        }
    }

    // acc[k] (+)= src[k], sixteen bytes at a time where the processor allows: a 4K window is
    // 33 MB to go through at every capture, and the compiler does not widen bytes into sums
    // side by side on its own at the optimisation the program is built with.
    template <bool add>
    static void add_row(const std::uint8_t* src, std::uint32_t* acc, std::size_t n) noexcept {
        std::size_t k = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; k + 16 <= n; k += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
            const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
            __m128i sums[4] = {_mm_unpacklo_epi16(low, zero), _mm_unpackhi_epi16(low, zero),
                               _mm_unpacklo_epi16(high, zero), _mm_unpackhi_epi16(high, zero)};
            auto* to = reinterpret_cast<__m128i*>(acc + k);
            for (int i = 0; i < 4; ++i) {
                if constexpr (add) sums[i] = _mm_add_epi32(sums[i], _mm_loadu_si128(to + i));
                _mm_storeu_si128(to + i, sums[i]);
            }
        }
#endif
        for (; k < n; ++k) acc[k] = add ? acc[k] + src[k] : src[k];
    }

    // Each output pixel from the two pixels above each other in `top` and `bottom` and the two
    // beside those. With SSE2, four output pixels at a time: a channel's four bytes widened to
    // 16 bits add up to at most 4 × 255 + 2, far from overflowing.
    static void halve_row(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t ow,
                          std::uint8_t* out) noexcept {
        std::size_t ox = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i two = _mm_set1_epi16(2);
        const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
        const auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        for (; ox + 4 <= ow; ox += 4) {
            const std::size_t k = ox * 8;
            const __m128i t0 = load(top + k), t1 = load(top + k + 16);
            const __m128i b0 = load(bottom + k), b1 = load(bottom + k + 16);
            // Column sums of source pixels 0–1, 2–3, 4–5 and 6–7, two pixels to a register.
            const __m128i c01 = _mm_add_epi16(_mm_unpacklo_epi8(t0, zero), _mm_unpacklo_epi8(b0, zero));
            const __m128i c23 = _mm_add_epi16(_mm_unpackhi_epi8(t0, zero), _mm_unpackhi_epi8(b0, zero));
            const __m128i c45 = _mm_add_epi16(_mm_unpacklo_epi8(t1, zero), _mm_unpacklo_epi8(b1, zero));
            const __m128i c67 = _mm_add_epi16(_mm_unpackhi_epi8(t1, zero), _mm_unpackhi_epi8(b1, zero));
            // Each pixel's sum beside its neighbour's: output pixels 0–1, then 2–3.
            __m128i s01 = _mm_add_epi16(_mm_unpacklo_epi64(c01, c23), _mm_unpackhi_epi64(c01, c23));
            __m128i s23 = _mm_add_epi16(_mm_unpacklo_epi64(c45, c67), _mm_unpackhi_epi64(c45, c67));
            s01 = _mm_srli_epi16(_mm_add_epi16(s01, two), 2);
            s23 = _mm_srli_epi16(_mm_add_epi16(s23, two), 2);
            const __m128i pixels = _mm_or_si128(_mm_packus_epi16(s01, s23), opaque);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ox * 4), pixels);
        }
#endif
        for (; ox < ow; ++ox) {
            const std::uint8_t* a = top + ox * 8;
            const std::uint8_t* b = bottom + ox * 8;
            std::uint8_t* p = out + ox * 4;
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
            p[3] = 0xFF;
        }
    }

    void fast_row(const Range& rows, const Group& g, std::uint8_t* out) noexcept {
        const std::uint64_t x0 = cols_[g.first].lo;
        sum_rows(rows.lo, rows.hi, x0, (cols_[g.last - 1].hi - x0) * 4);
        const Mean* means = &means_[rows.hi - rows.lo == bh_narrow_ ? 0 : 2];
        // One pixel's four column sums move as one 16-byte vector.
        using Quad = std::uint32_t __attribute__((vector_size(16), aligned(4)));
        const Quad* acc = reinterpret_cast<const Quad*>(acc_.data());
        for (std::uint32_t ox = g.first; ox < g.last; ++ox) {
            const Quad* a = acc + (cols_[ox].lo - x0);
            const Quad* end = acc + (cols_[ox].hi - x0);
            Quad sum = *a++;
            for (; a < end; ++a) sum += *a;
            const Mean m = means[wide_[ox]];
            std::uint8_t* p = out + std::size_t{ox} * 4;
            p[0] = static_cast<std::uint8_t>(((sum[0] + m.half) * m.multiplier) >> 40);
            p[1] = static_cast<std::uint8_t>(((sum[1] + m.half) * m.multiplier) >> 40);
            p[2] = static_cast<std::uint8_t>(((sum[2] + m.half) * m.multiplier) >> 40);
            p[3] = 0xFF;
        }
    }

    void exact_row(const Range& rows, std::uint8_t* out) noexcept {
        const auto ow = static_cast<std::uint32_t>(cols_.size());
        std::fill(totals_.begin(), totals_.end(), 0);
        std::uint32_t first = 0;  // the first box that reaches into this band
        for (std::uint64_t x0 = 0; x0 < width_; x0 += band) {
            const std::uint64_t x1 = std::min(x0 + band, width_);
            for (std::uint64_t y0 = rows.lo; y0 < rows.hi; y0 += max_rows_per_sum) {
                sum_rows(y0, std::min(y0 + max_rows_per_sum, rows.hi), x0, (x1 - x0) * 4);
                for (std::uint32_t ox = first; ox < ow && cols_[ox].lo < x1; ++ox) {
                    std::uint64_t* t = &totals_[std::size_t{ox} * 3];
                    const std::uint64_t end = std::min(cols_[ox].hi, x1);
                    for (std::uint64_t x = std::max(cols_[ox].lo, x0); x < end; ++x) {
                        const std::uint32_t* a = acc_.data() + (x - x0) * 4;
                        t[0] += a[0];
                        t[1] += a[1];
                        t[2] += a[2];
                    }
                }
            }
            while (first < ow && cols_[first].hi <= x1) ++first;
        }
        const std::uint64_t bh = rows.hi - rows.lo;
        for (std::uint32_t ox = 0; ox < ow; ++ox) {
            const std::uint64_t count = (cols_[ox].hi - cols_[ox].lo) * bh;
            const std::uint64_t* t = &totals_[std::size_t{ox} * 3];
            std::uint8_t* p = out + std::size_t{ox} * 4;
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((t[c] + count / 2) / count);
            p[3] = 0xFF;
        }
    }

    const std::uint8_t* first_ = nullptr;  // the source rows of the row being made
    std::uint64_t first_row_ = 0;
    std::size_t stride_ = 0;
    std::uint64_t width_, height_;
    std::uint32_t oh_;
    std::vector<Range> cols_;
    std::vector<std::uint8_t> wide_;  // 1 where a box is one column wider than the narrowest
    std::vector<Group> groups_;
    bool halves_ = false;
    bool fast_ = false;
    std::uint64_t bh_narrow_ = 0;
    Mean means_[4] = {};  // by (tall, wide)
    std::vector<std::uint32_t> acc_;
    std::vector<std::uint64_t> totals_;
};

namespace {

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
    ScaledRows(const std::uint8_t* pixels, std::uint32_t width, Scaler scaler, std::uint32_t ow, std::uint32_t oh)
        : pixels_(pixels), stride_(std::size_t{width} * 4), scaler_(std::move(scaler)), oh_(oh),
          buffer_(std::size_t{ow} * 4 * batch) {
        for (JDIMENSION i = 0; i < batch; ++i) rows_[i] = buffer_.data() + std::size_t{i} * ow * 4;
    }
    JDIMENSION next(JDIMENSION first, JSAMPARRAY* rows) noexcept override {
        const JDIMENSION n = std::min<JDIMENSION>(batch, oh_ - first);
        for (JDIMENSION i = 0; i < n; ++i)
            scaler_.row(first + i, pixels_ + scaler_.rows(first + i).lo * stride_, stride_, rows_[i]);
        *rows = rows_;
        return n;
    }

private:
    const std::uint8_t* pixels_;
    std::size_t stride_;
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

Size scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
    if (width == 0) return {0, 0};
    const std::uint32_t ow = std::min(width, std::max(max_width, 1u));
    return {ow, std::max<std::uint64_t>((std::uint64_t{ow} * height + width / 2) / width, 1)};
}

void scale(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, Size size,
           std::span<std::uint8_t> out) {
    RowScaler scaler(width, height, size);
    const std::size_t stride = std::size_t{width} * 4;
    const std::size_t row = std::size_t{size.width} * 4;
    for (std::uint32_t y = 0; y < size.height; ++y)
        scaler.row(y, pixels.data() + scaler.rows(y).first * stride, stride, out.data() + y * row);
}

RowScaler::RowScaler(std::uint32_t width, std::uint32_t height, Size size)
    : scaler_(std::make_unique<Scaler>(width, height, size.width, static_cast<std::uint32_t>(size.height))) {}
RowScaler::~RowScaler() = default;

RowScaler::Rows RowScaler::rows(std::uint32_t y) const {
    const Range r = scaler_->rows(y);
    return {r.lo, r.hi};
}

void RowScaler::row(std::uint32_t y, const std::uint8_t* first, std::size_t stride, std::uint8_t* out) {
    scaler_->row(y, first, stride, out);
}

Result<Jpeg> encode_jpeg(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                         std::uint32_t max_width, std::uint8_t quality) {
    const std::uint64_t area = std::uint64_t{width} * height;
    if (area >= too_many_pixels) return Error("frame too large");
    if (width == 0 || height == 0 || pixels.size() < area * 4)
        return Error(fmt::format("not a whole {}×{} frame ({} bytes)", width, height, pixels.size()));

    const auto [ow, oh] = scaled_size(width, height, max_width);
    if (oh > max_capture_height) return Error(fmt::format("a {}×{} window is too tall to send", width, height));

    Job job{};
    const JobGuard guard{&job};
    job.cinfo.err = jpeg_std_error(&job.failure.pub);
    job.failure.pub.error_exit = fail;
    job.failure.pub.output_message = say_nothing;
    job.sink.pub.init_destination = sink_init;
    job.sink.pub.empty_output_buffer = sink_grow;
    job.sink.pub.term_destination = sink_term;
    // About a byte a pixel, which a screen rarely outgrows; the buffer doubles when it must.
    job.sink.capacity = std::clamp<std::size_t>(std::size_t{ow} * oh, 1 << 16, 1 << 24);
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
        ScaledRows source(pixels.data(), width, Scaler(width, height, ow, static_cast<std::uint32_t>(oh)), ow,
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
