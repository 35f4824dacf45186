// The call's window: redirected with the Composite extension, so that the X server keeps its
// picture whole even where other windows cover it, and looked at once a second on
// "tarvex-window". Its picture is read only when the Damage extension says that it changed (every
// time where the server has no Damage), through memory shared with the server where it offers
// that (MIT-SHM), else in the reply. A picture that is a frame as it stands stays in the shared
// memory, which the frame holds until it is let go; any other is converted (and sized down) band
// by band as it is read.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "log.hpp"
#include "linux/detect.hpp"
#include "linux/guard.hpp"
#include "linux/pixels.hpp"
#include "linux/streams.hpp"
#include "linux/wayland.hpp"
#include "linux/x11.hpp"
#include "thread.hpp"

namespace tarvex::platform::linux {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto answer_bound = std::chrono::seconds(10);
constexpr auto every = std::chrono::seconds(1);
constexpr char late[] = "the X server did not answer in time";
constexpr std::uint8_t bad_window = 3;  // X's error code for a window that is gone

using x11::Reply;

// The stop signal, and the start's answer to the caller.
struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    std::optional<Result<void>> started;
    bool abandoned = false;  // its starter stopped waiting for the answer

    // Waits until the stop or the time; true when stopped.
    bool wait_for_stop(Clock::duration d) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, d, [&] { return stopped; });
    }
    bool is_stopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }
};

// One connection of the capture thread. Every wait for a reply ends by a deadline.
class Link {
public:
    Link() : c_(xcb_connect(nullptr, &screen_)) {}
    ~Link() { xcb_disconnect(c_); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    xcb_connection_t* get() const { return c_; }
    int broken() const { return xcb_connection_has_error(c_); }

    // The reply, or the error the server gave (its code in `error`), or nothing when late.
    template <typename T>
    Reply<T> reply(unsigned int sequence, Clock::time_point deadline, StreamError& error) {
        x11::Waited waited = x11::wait_for_reply(c_, sequence, deadline);
        if (waited.refused) error = {"the X server refused the request", waited.refused};
        else if (waited.late) error = {late, 0};
        else if (!waited.reply) error = {"the X server closed the connection", broken()};
        return Reply<T>(static_cast<T*>(waited.reply.release()));
    }

    // Waits for a request without reply; its error, if the server gave one.
    std::optional<StreamError> check(xcb_void_cookie_t cookie, Clock::time_point deadline) {
        // A round trip after the request: once it is answered, an error of the request is in.
        StreamError error;
        const auto focus = xcb_get_input_focus(c_);
        if (!reply<xcb_get_input_focus_reply_t>(focus.sequence, deadline, error)) return error;
        if (xcb_generic_error_t* e = xcb_request_check(c_, cookie)) {
            StreamError refused{"the X server refused the request", e->error_code};
            std::free(e);
            return refused;
        }
        return std::nullopt;
    }

    bool msb_first() const { return xcb_get_setup(c_)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST; }

    // The server's image format for that depth, none when it has no such format.
    const xcb_format_t* format(std::uint8_t depth) const {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
            if (it.data->depth == depth) return it.data;
        return nullptr;
    }

private:
    int screen_ = 0;
    xcb_connection_t* c_;
};

std::atomic<std::uint64_t> reads{0};
std::atomic<std::uint64_t> memories{0};

// The memory of a frame that was let go, kept for the capture's next read; one at most; any
// more is freed.
template <typename T>
class Spare {
public:
    void put(std::unique_ptr<T> item) {
        std::lock_guard guard(lock_);
        if (!item_) item_ = std::move(item);
    }
    std::unique_ptr<T> take() {
        std::lock_guard guard(lock_);
        return std::move(item_);
    }

private:
    std::mutex lock_;
    std::unique_ptr<T> item_;
};

// A frame over pixels owned by `owner`, which goes to `spare` once the last frame that shows
// them is gone: the next read then needs no fresh memory, whose every page costs a fault.
template <typename T>
std::optional<Frame> lent(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                          std::unique_ptr<T> owner, const std::shared_ptr<Spare<T>>& spare) {
    T* held = owner.release();
    std::shared_ptr<const std::uint8_t> shared(pixels.data(), [spare, held](const std::uint8_t*) {
        spare->put(std::unique_ptr<T>(held));
    });
    return Frame::of(width, height, std::move(shared), pixels.size());
}

// Names of shared memory that the X server may let go of: their memory is gone on our side.
struct Detached {
    std::mutex lock;
    std::vector<xcb_shm_seg_t> names;
};

// Memory shared with the X server, into which it puts the window's picture: the whole of a
// picture that is a frame as it stands, lent to the frame; else a band at a time.
class Segment final {
public:
    // Made and attached, or nothing when the server cannot map it (another machine, a sandbox).
    static std::unique_ptr<Segment> make(Link& link, std::size_t size, std::shared_ptr<Detached> detached,
                                         Clock::time_point deadline) {
        const int fd = ::memfd_create("tarvex-window", MFD_CLOEXEC);
        if (fd < 0) return nullptr;
        // The mapping and the server's copy keep the memory; the descriptor is not needed after.
        const struct Closed {
            int fd;
            ~Closed() { ::close(fd); }
        } closed{fd};
        auto segment = std::unique_ptr<Segment>(new Segment(size, std::move(detached)));
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
        void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) return nullptr;
        segment->data_ = static_cast<std::uint8_t*>(data);
        // The connection closes the descriptor it is given once it has sent it.
        const int for_server = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (for_server < 0) return nullptr;
        const xcb_shm_seg_t id = xcb_generate_id(link.get());
        if (link.check(xcb_shm_attach_fd_checked(link.get(), id, for_server, 0), deadline)) return nullptr;
        segment->id_ = id;
        memories.fetch_add(1, std::memory_order_relaxed);
        return segment;
    }

    // A frame may hold it after its capture ended, on another thread: the server's name for it
    // is let go by the capture (or by the end of its connection), never here.
    ~Segment() {
        if (id_ != 0) {
            std::lock_guard guard(detached_->lock);
            detached_->names.push_back(id_);
        }
        if (data_) ::munmap(data_, size_);
    }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    xcb_shm_seg_t id() const { return id_; }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> bytes(std::size_t n) const { return {data_, std::min(n, size_)}; }
    // All its pages mapped on our side to be written, in one call where they are not yet.
    void map_whole() {
        if (whole_) return;
        map_pages_to_write(bytes(size_));
        whole_ = true;
    }

private:
    Segment(std::size_t size, std::shared_ptr<Detached> detached) : size_(size), detached_(std::move(detached)) {}

    std::size_t size_;
    std::shared_ptr<Detached> detached_;
    std::uint8_t* data_ = nullptr;
    xcb_shm_seg_t id_ = 0;
    bool whole_ = false;  // every page is mapped on our side
};

using Pixels = std::vector<std::uint8_t>;

class Reader {
public:
    Reader(Link& link, xcb_window_t window, FrameCallback sink, StopCallback stopped)
        : link_(link), window_(window), sink_(std::move(sink)), stopped_(std::move(stopped)) {}

    Result<void> start() {
        const auto deadline = Clock::now() + answer_bound;
        xcb_connection_t* c = link_.get();
        if (const int code = link_.broken()) return fail({"the X server cannot be reached", code});
        xcb_prefetch_extension_data(c, &xcb_composite_id);
        xcb_prefetch_extension_data(c, &xcb_damage_id);
        xcb_prefetch_extension_data(c, &xcb_shm_id);
        // The screen's kind first: a server of 8 bits a pixel has no Composite either, and its
        // depth is what the user can do something about.
        if (auto read = pixels(deadline); !read) return std::move(read).error();
        const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
        if (!composite || !composite->present) return refuse(no_windows, {"the X server has no Composite extension", 0});
        StreamError error;
        const auto version = link_.reply<xcb_composite_query_version_reply_t>(
            xcb_composite_query_version(c, 0, 2).sequence, deadline, error);
        if (!version) {
            if (error.message.empty()) return refuse(no_windows, {"the X server has no Composite extension", 0});
            return fail(error);
        }
        if (version->major_version == 0 && version->minor_version < 2)
            return refuse(no_windows, {"the X server's Composite extension is too old", 0});
        if (auto refused = link_.check(xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
                                       deadline))
            return fail(*refused);
        redirected_ = true;
        watch(deadline);
        return {};
    }

    ~Reader() {
        spare_segment_->take().reset();
        band_.reset();
        detach();
        if (redirected_ && !link_.broken()) {
            if (damage_) xcb_damage_destroy(link_.get(), damage_);
            xcb_composite_unredirect_window(link_.get(), window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            xcb_flush(link_.get());
        }
    }

    // One picture of the window to the sink when it may have changed; false once the window or
    // the connection is gone.
    bool read() {
        xcb_connection_t* c = link_.get();
        // Before anything else: the server would hold the memory of a let-go frame until the
        // window next changes.
        detach();
        // Whatever the server tells of the window (its damage, a new size, its end) calls for a read.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            changed_ = true;
            std::free(event);
        }
        // A server that went away (killed, or its session ended) tells nothing: only the
        // connection, read just now, knows; an unchanged window would hide it for good.
        if (const int code = link_.broken()) return gone({"the X server closed the connection", code});
        if (damage_ && !changed_) return true;
        // Cleared before the read, so that drawing while it runs calls for the next one.
        if (damage_) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
        changed_ = false;

        const auto deadline = Clock::now() + answer_bound;
        StreamError error;
        // Named anew each time: the window gets a new pixmap whenever its size changes.
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        const auto named = xcb_composite_name_window_pixmap_checked(c, window_, pixmap);
        const auto geometry = link_.reply<xcb_get_geometry_reply_t>(xcb_get_geometry(c, window_).sequence, deadline, error);
        if (auto refused = link_.check(named, deadline)) {
            // A window that is not shown has no pixmap; it may come back.
            changed_ = true;
            return gone(*refused);
        }
        const auto free_pixmap = [&] { xcb_free_pixmap(c, pixmap); xcb_flush(c); };
        if (!geometry) {
            free_pixmap();
            changed_ = true;
            return gone(error);
        }
        const std::uint32_t width = geometry->width, height = geometry->height;
        // The window's pixmap holds its border too, around the picture.
        const std::uint16_t border = geometry->border_width;
        reads.fetch_add(1, std::memory_order_relaxed);
        const std::size_t row_bytes = stride(width);
        if (usable_in_place(row_bytes, width, height, format_)) {
            if (std::unique_ptr<Segment> segment = shared(std::size_t{height} * row_bytes, deadline)) {
                const auto image = link_.reply<xcb_shm_get_image_reply_t>(
                    xcb_shm_get_image(c, pixmap, static_cast<std::int16_t>(border), static_cast<std::int16_t>(border),
                                      static_cast<std::uint16_t>(width),
                                      static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id(), 0)
                        .sequence,
                    deadline, error);
                free_pixmap();
                if (!image || image->size < std::size_t{height} * row_bytes) {
                    spare_segment_->put(std::move(segment));
                    changed_ = true;
                    return gone(image ? short_answer : error);
                }
                // The picture stays where the server put it, lent to the frame until it is let go.
                const std::span<std::uint8_t> pixels = segment->bytes(std::size_t{height} * row_bytes);
                segment->map_whole();
                make_opaque(pixels);
                if (auto frame = lent(width, height, pixels, std::move(segment), spare_segment_)) sink_(std::move(*frame));
                return true;
            }
        }
        Bands bands(*this, pixmap, border, width, height, row_bytes, deadline);
        std::unique_ptr<Pixels> into = spare_pixels_->take();
        auto picture = picture_of(bands, row_bytes, width, height, format_, into ? std::move(*into) : Pixels());
        free_pixmap();
        if (bands.error) {
            changed_ = true;
            return gone(*bands.error);
        }
        if (picture) {
            auto owner = std::make_unique<Pixels>(std::move(picture->pixels));
            const std::span<const std::uint8_t> pixels(*owner);
            if (auto frame = lent(picture->width, picture->height, pixels, std::move(owner), spare_pixels_))
                sink_(std::move(*frame));
        }
        return true;
    }

    // Tells the owner, once, that the capture ended by itself.
    void stop(std::string reason) {
        if (stopped_) std::exchange(stopped_, {})(std::move(reason));
    }

private:
    // The rows of the window's picture, read a band at a time into memory kept for the capture
    // (through the connection where the server shares none), so that neither side holds a large
    // picture whole. The next band is asked for before this one is waited for, so the server
    // copies it while this one is converted. Drawing between two bands' reads can show at their
    // edge.
    class Bands final : public RowReader {
    public:
        Bands(Reader& reader, xcb_pixmap_t pixmap, std::uint16_t border, std::uint32_t width, std::uint32_t height,
              std::size_t stride, Clock::time_point deadline)
            : reader_(reader), pixmap_(pixmap), border_(border), width_(width), height_(height), stride_(stride),
              deadline_(deadline), half_(band_rows * stride), memory_(reader.band(2 * half_, deadline)) {}
        ~Bands() { drop_ahead(); }
        Bands(const Bands&) = delete;
        Bands& operator=(const Bands&) = delete;

        const std::uint8_t* rows(std::uint64_t first, std::uint64_t count) override {
            // An X window is at most 32,767 pixels wide, so no box of a sized-down one is taller
            // than a band.
            if (count > band_rows) {
                error = short_answer;
                return nullptr;
            }
            Asked now;
            if (ahead_ && ahead_->first == first && ahead_->count >= count) {
                now = *std::exchange(ahead_, std::nullopt);
            } else {
                drop_ahead();
                now = ask(first, count);
            }
            if (const std::uint64_t next = first + count; next < height_)
                ahead_ = ask(next, std::min(band_rows, height_ - next));
            return take(now);
        }

        std::optional<StreamError> error;  // why a band could not be read

    private:
        struct Asked {
            std::uint64_t first = 0, count = 0;
            unsigned int sequence = 0;
            std::size_t offset = 0;  // where in the shared memory
        };

        Asked ask(std::uint64_t first, std::uint64_t count) {
            xcb_connection_t* c = reader_.link_.get();
            // X's coordinates are 16-bit: a window is at most 32,767 rows tall.
            const auto w = static_cast<std::uint16_t>(width_), n = static_cast<std::uint16_t>(count);
            const auto x = static_cast<std::int16_t>(border_), y = static_cast<std::int16_t>(border_ + first);
            Asked a{first, count, 0, next_half_ * half_};
            next_half_ ^= 1;
            a.sequence = memory_ ? xcb_shm_get_image(c, pixmap_, x, y, w, n, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                     memory_->id(), static_cast<std::uint32_t>(a.offset))
                                       .sequence
                                 : xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, x, y, w, n, ~0u).sequence;
            return a;
        }

        const std::uint8_t* take(const Asked& a) {
            Link& link = reader_.link_;
            const std::size_t size = a.count * stride_;
            StreamError failure;
            if (memory_) {
                const auto image = link.reply<xcb_shm_get_image_reply_t>(a.sequence, deadline_, failure);
                if (image && image->size >= size) return memory_->bytes(a.offset + size).data() + a.offset;
                error = image ? short_answer : failure;
                return nullptr;
            }
            plain_ = link.reply<xcb_get_image_reply_t>(a.sequence, deadline_, failure);
            if (plain_ && static_cast<std::size_t>(xcb_get_image_data_length(plain_.get())) >= size)
                return xcb_get_image_data(plain_.get());
            error = plain_ ? short_answer : failure;
            return nullptr;
        }

        void drop_ahead() {
            if (ahead_ && !reader_.link_.broken()) xcb_discard_reply(reader_.link_.get(), ahead_->sequence);
            ahead_.reset();
        }

        Reader& reader_;
        xcb_pixmap_t pixmap_;
        std::uint16_t border_;  // around the picture in the pixmap
        std::uint32_t width_;
        std::uint64_t height_;
        std::size_t stride_;
        Clock::time_point deadline_;
        std::size_t half_;  // the bytes of one band
        Segment* memory_;   // two bands, one being read while the other is converted; none without
        std::size_t next_half_ = 0;
        std::optional<Asked> ahead_;
        Reply<xcb_get_image_reply_t> plain_;  // the last band read through the connection
    };

    // An answer that holds less of the picture than asked for: as a refusal, tried again later.
    static inline const StreamError short_answer{"the X server refused the request", 0};

    static Error fail(const StreamError& error) { return capture_error(error, "starting to capture the call's window"); }

    // What a display that cannot be captured means to the user, who is told only that; the
    // step, the server's details and the code go to the log, as the sound server's errors do.
    static constexpr char no_windows[] = "this display does not let Corvale see other windows";
    static constexpr char no_depth[] = "this screen's colour depth cannot be captured";
    static Error refuse(std::string_view meaning, const StreamError& detail) {
        log::warn(targets::x11, "{}", fail(detail).text());
        return Error(std::string(meaning));
    }

    // The bytes from one row of the window's picture to the next.
    std::size_t stride(std::uint32_t width) const {
        const std::size_t bits = std::max<std::size_t>(scanline_pad_, 8);
        return (std::size_t{width} * bytes_per_pixel(format_.kind) * 8 + bits - 1) / bits * bits / 8;
    }

    // How the server holds the window's pixels, from its visual; an error for a kind that would
    // be read as a picture of the wrong colours.
    Result<void> pixels(Clock::time_point deadline) {
        xcb_connection_t* c = link_.get();
        StreamError error;
        const auto geometry_asked = xcb_get_geometry(c, window_);
        const auto attributes_asked = xcb_get_window_attributes(c, window_);
        const auto geometry = link_.reply<xcb_get_geometry_reply_t>(geometry_asked.sequence, deadline, error);
        const auto attributes = link_.reply<xcb_get_window_attributes_reply_t>(attributes_asked.sequence, deadline, error);
        if (!geometry || !attributes) return fail(error);
        Visual visual{0, geometry->depth, 0, 0, 0, 0};
        if (const xcb_format_t* format = link_.format(geometry->depth)) {
            visual.bits_per_pixel = format->bits_per_pixel;
            scanline_pad_ = format->scanline_pad;
        }
        for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(c)); screen.rem > 0; xcb_screen_next(&screen))
            for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem > 0; xcb_depth_next(&depth))
                for (auto v = xcb_depth_visuals_iterator(depth.data); v.rem > 0; xcb_visualtype_next(&v))
                    if (v.data->visual_id == attributes->visual)
                        visual = {v.data->_class, geometry->depth, visual.bits_per_pixel, v.data->red_mask,
                                  v.data->green_mask, v.data->blue_mask};
        auto kind = pixel_kind(visual);
        if (!kind) return refuse(no_depth, {kind.error().text(), 0});
        format_ = {*kind, link_.msb_first()};
        return {};
    }

    // Asks to be told when the window's picture changes, and prepares the shared memory. Without
    // either, the window is read as it always could be.
    void watch(Clock::time_point deadline) {
        xcb_connection_t* c = link_.get();
        StreamError error;
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
        if (damage && damage->present &&
            link_.reply<xcb_damage_query_version_reply_t>(xcb_damage_query_version(c, 1, 1).sequence, deadline, error)) {
            const xcb_damage_damage_t id = xcb_generate_id(c);
            if (!link_.check(xcb_damage_create_checked(c, id, window_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY), deadline)) {
                damage_ = id;
                const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                xcb_change_window_attributes(c, window_, XCB_CW_EVENT_MASK, &events);
            }
        }
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
        if (shm && shm->present) {
            const auto version =
                link_.reply<xcb_shm_query_version_reply_t>(xcb_shm_query_version(c).sequence, deadline, error);
            // Descriptors are passed from version 1.2 on.
            shm_ = version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
        }
        if (!damage_) log::debug(targets::x11, "the X server has no Damage extension: the window is read every second");
    }

    // Shared memory of at least `size` bytes: the spare one where it is large enough, else a new
    // one; none where the server shares no memory with us.
    std::unique_ptr<Segment> shared(std::size_t size, Clock::time_point deadline) {
        if (!shm_) return nullptr;
        if (auto spare = spare_segment_->take(); spare && spare->size() >= size) return spare;
        return make_segment(size, deadline);
    }

    // The memory a band is read into, kept while the capture runs: at least `size` bytes; none
    // where the server shares no memory with us.
    Segment* band(std::size_t size, Clock::time_point deadline) {
        if (!shm_) return nullptr;
        if (!band_ || band_->size() < size) {
            band_.reset();
            band_ = make_segment(size, deadline);
        }
        return band_.get();
    }

    std::unique_ptr<Segment> make_segment(std::size_t size, Clock::time_point deadline) {
        auto made = Segment::make(link_, size, detached_, deadline);
        if (!made) {
            shm_ = false;
            log::debug(targets::x11, "the X server shares no memory with Corvale: the window is read through the connection");
        }
        return made;
    }

    // The server lets go of the memory that is gone on our side.
    void detach() {
        std::vector<xcb_shm_seg_t> names;
        {
            std::lock_guard guard(detached_->lock);
            names.swap(detached_->names);
        }
        if (link_.broken()) return;
        for (const xcb_shm_seg_t name : names) xcb_shm_detach(link_.get(), name);
        if (!names.empty()) xcb_flush(link_.get());
    }

    // Whether the capture goes on after a failed read. When it does not, its owner is told.
    bool gone(const StreamError& error) {
        const bool ended = error.code == bad_window || error.message != "the X server refused the request";
        if (ended || error.code != last_code_) {
            if (ended) log::warn(targets::x11, "the window capture stopped: {} ({})", error.message, error.code);
            else log::debug(targets::x11, "the window cannot be read now: {} ({})", error.message, error.code);
        }
        last_code_ = error.code;
        if (ended) stop(error.code == bad_window ? std::string("the window was closed") : error.message);
        return !ended;
    }

    Link& link_;
    xcb_window_t window_;
    FrameCallback sink_;
    StopCallback stopped_;
    bool redirected_ = false;
    xcb_damage_damage_t damage_ = 0;  // none: read every time
    bool changed_ = true;             // the first look reads
    bool shm_ = false;
    PixelFormat format_;
    std::uint8_t scanline_pad_ = 32;
    std::shared_ptr<Detached> detached_ = std::make_shared<Detached>();
    // What frames that were let go leave for the next read.
    std::shared_ptr<Spare<Segment>> spare_segment_ = std::make_shared<Spare<Segment>>();
    std::shared_ptr<Spare<Pixels>> spare_pixels_ = std::make_shared<Spare<Pixels>>();
    std::unique_ptr<Segment> band_;
    std::int64_t last_code_ = 0;
};

// Starts given up on whose threads still wait for an X server that stopped answering. While
// one does, another start would only add a thread that waits beside it.
std::atomic<int> stuck{0};

void answer(Control& control, Result<void> outcome) {
    std::lock_guard lock(control.mutex);
    control.started = std::move(outcome);
    if (control.abandoned) stuck.fetch_sub(1);
    control.changed.notify_all();
}

void run(const std::shared_ptr<Control>& control, const Call& call, FrameCallback sink, StopCallback stopped) {
    // Even the windows are listed here: connecting to an X server that hangs waits without a
    // bound, and the starter waits for this thread's answer no longer than one.
    std::optional<xcb_window_t> window;
    Result<void> found = Error("the call's window could not be looked for");
    guarded(
        "the window capture's start",
        [&] {
            const std::vector<Window> windows = x11::windows(Clock::now() + answer_bound);
            if (const auto chosen = call_window(windows, call.pid, call.app_id, call.title)) window = windows[*chosen].id;
            else found = Error(no_window_text(call, wayland::session()));
        },
        [] {});
    if (!window) {
        answer(*control, std::move(found));
        return;
    }
    Link link;
    Reader reader(link, *window, std::move(sink), std::move(stopped));
    auto started = reader.start();
    const bool ok = started.ok();
    answer(*control, std::move(started));
    if (!ok) return;
    bool reading = true;
    while (!control->is_stopped()) {
        // A read (and the sink it calls) failing inside is the capture's stop, as for the
        // server's own callbacks.
        if (reading)
            guarded("the window capture", [&] { reading = reader.read(); },
                    [&] {
                        reading = false;
                        reader.stop("its picture could not be handled");
                    });
        if (control->wait_for_stop(every)) break;
    }
}

class Running final : public Capture::Running {
public:
    Running(std::shared_ptr<Control> control, std::thread thread) : control_(std::move(control)), thread_(std::move(thread)) {}
    void stop() override {
        {
            std::lock_guard lock(control_->mutex);
            control_->stopped = true;
        }
        control_->changed.notify_all();
        if (thread_.joinable()) thread_.join();
        log::info(targets::x11, "stopped capturing the call's window");
    }

private:
    std::shared_ptr<Control> control_;
    std::thread thread_;
};

}  // namespace

std::uint64_t window_reads() { return reads.load(std::memory_order_relaxed); }
std::uint64_t window_memories() { return memories.load(std::memory_order_relaxed); }

Result<Capture> start_call_frames(const Call& call, FrameCallback sink, StopCallback stopped) {
    if (stuck.load() > 0) {
        log::debug(targets::x11, "an earlier start still waits for the X server");
        return capture_error({late, 0}, "starting to capture the call's window");
    }
    auto control = std::make_shared<Control>();
    std::thread thread = TRY(spawn("tarvex-window", [control, call, sink = std::move(sink), stopped = std::move(stopped)]() mutable {
        run(control, call, std::move(sink), std::move(stopped));
    }));
    Result<void> outcome;
    {
        std::unique_lock lock(control->mutex);
        // The thread bounds its own waits, but connecting to the X server has no bound of its own.
        if (!control->changed.wait_for(lock, answer_bound + std::chrono::seconds(5), [&] { return control->started.has_value(); })) {
            control->stopped = true;
            control->abandoned = true;
            stuck.fetch_add(1);
            lock.unlock();
            thread.detach();
            return capture_error({late, 0}, "starting to capture the call's window");
        }
        outcome = std::move(*control->started);
    }
    if (!outcome) {
        thread.join();
        return std::move(outcome).error();
    }
    log::info(targets::x11, "capturing the call's window");
    return Capture(std::make_unique<Running>(control, std::move(thread)));
}

}  // namespace tarvex::platform::linux
