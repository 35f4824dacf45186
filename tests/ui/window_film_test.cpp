// The splash film held in the program, read box by box from the embedded bytes: an MP4 file
// whose index comes ahead of its media, with one H.264 picture track and one AAC sound track,
// and the very file that is committed beside the code.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "window_parts.hpp"

namespace tarvex::ui::window_parts {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t u32(Bytes b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t u16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint64_t u64(Bytes b, std::size_t at) { return std::uint64_t{u32(b, at)} << 32 | u32(b, at + 4); }
std::string fourcc(Bytes b, std::size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

struct Box {
    std::string type;
    Bytes body;
};

// The boxes that fill `bytes` exactly, in order; none when a size runs past the end or cannot
// hold its own header.
std::optional<std::vector<Box>> boxes(Bytes bytes) {
    std::vector<Box> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8) return std::nullopt;
        std::uint64_t size = u32(bytes, at);
        std::size_t header = 8;
        if (size == 1) {  // a 64-bit size follows the type
            if (bytes.size() - at < 16) return std::nullopt;
            size = u64(bytes, at + 8);
            header = 16;
        } else if (size == 0) {  // up to the end
            size = bytes.size() - at;
        }
        if (size < header || size > bytes.size() - at) return std::nullopt;
        out.push_back({fourcc(bytes, at + 4), bytes.subspan(at + header, size - header)});
        at += size;
    }
    return out;
}

// The body of the one box at the end of `path` below `parent` (whose own fields take `skip`
// bytes before its boxes); none when a step is missing, doubled or malformed.
std::optional<Bytes> find(Bytes parent, std::initializer_list<std::string_view> path, std::size_t skip = 0) {
    for (std::string_view type : path) {
        if (parent.size() < skip) return std::nullopt;
        const auto all = boxes(parent.subspan(skip));
        if (!all) return std::nullopt;
        std::optional<Bytes> found;
        for (const Box& b : *all) {
            if (b.type != type) continue;
            if (found) return std::nullopt;
            found = b.body;
        }
        if (!found) return std::nullopt;
        parent = *found;
        skip = 0;
    }
    return parent;
}

// One MPEG-4 descriptor: its tag and body, read at `at`, which moves past it.
std::optional<std::pair<std::uint8_t, Bytes>> descriptor(Bytes b, std::size_t& at) {
    if (at >= b.size()) return std::nullopt;
    const std::uint8_t tag = b[at++];
    std::size_t size = 0;
    for (int i = 0;; ++i) {  // up to four bytes of seven bits, high bit meaning "more"
        if (i == 4 || at >= b.size()) return std::nullopt;
        const std::uint8_t c = b[at++];
        size = size << 7 | (c & 0x7F);
        if (!(c & 0x80)) break;
    }
    if (size > b.size() - at) return std::nullopt;
    const Bytes body = b.subspan(at, size);
    at += size;
    return std::make_pair(tag, body);
}

struct Track {
    std::string handler;  // "vide", "soun"
    std::string format;   // the sample entry: "avc1", "mp4a"
    unsigned width = 0, height = 0;
    int profile = -1;       // H.264: the profile of the avcC record
    int object_type = -1;   // sound: the decoder's object type (0x40: MPEG-4 audio)
    int audio_object = -1;  // and its audio object type (2: AAC LC)
};

// What a track is, from its handler and its one sample description; failures are test failures.
Track read_track(Bytes trak) {
    Track t;
    const auto hdlr = find(trak, {"mdia", "hdlr"});
    if (!hdlr || hdlr->size() < 12) {
        ADD_FAILURE() << "a track without a handler";
        return t;
    }
    t.handler = fourcc(*hdlr, 8);
    const auto stsd = find(trak, {"mdia", "minf", "stbl", "stsd"});
    const auto entries = stsd && stsd->size() >= 8 ? boxes(stsd->subspan(8)) : std::nullopt;
    if (!entries || entries->size() != 1 || u32(*stsd, 4) != 1) {
        ADD_FAILURE() << "a track without exactly one sample description";
        return t;
    }
    const Box& entry = entries->front();
    t.format = entry.type;
    if (t.format == "avc1" && entry.body.size() >= 78) {
        t.width = u16(entry.body, 24);
        t.height = u16(entry.body, 26);
        if (const auto avcc = find(entry.body, {"avcC"}, 78); avcc && avcc->size() >= 2 && (*avcc)[0] == 1)
            t.profile = (*avcc)[1];
    }
    if (t.format == "mp4a" && entry.body.size() >= 28) {
        const auto esds = find(entry.body, {"esds"}, 28);
        std::size_t at = 4;  // version and flags
        const auto es = esds ? descriptor(*esds, at) : std::nullopt;
        if (!es || es->first != 0x03 || es->second.size() < 3) return t;
        const Bytes es_body = es->second;
        const std::uint8_t flags = es_body[2];
        at = 3;
        if (flags & 0x80) at += 2;                                    // depends on a stream
        if ((flags & 0x40) && at < es_body.size()) at += 1 + es_body[at];  // a URL
        if (flags & 0x20) at += 2;                                    // an OCR stream
        const auto config = descriptor(es_body, at);
        if (!config || config->first != 0x04 || config->second.size() < 13) return t;
        t.object_type = config->second[0];
        std::size_t inner = 13;
        if (const auto specific = descriptor(config->second, inner); specific && specific->first == 0x05 &&
                                                                     !specific->second.empty())
            t.audio_object = specific->second[0] >> 3;
    }
    return t;
}

TEST(WindowFilm, IsAnMp4WithItsIndexFirst) {
    const Bytes film = film_bytes();
    const auto top = boxes(film);
    ASSERT_TRUE(top) << "the boxes do not fill the film";
    ASSERT_FALSE(top->empty());

    // The file type first, with the brands of an ordinary MP4 file.
    ASSERT_EQ(top->front().type, "ftyp");
    const Bytes ftyp = top->front().body;
    ASSERT_GE(ftyp.size(), 8u);
    ASSERT_EQ(ftyp.size() % 4, 0u);
    EXPECT_EQ(fourcc(ftyp, 0), "isom");
    std::set<std::string> brands;
    for (std::size_t at = 8; at < ftyp.size(); at += 4) brands.insert(fourcc(ftyp, at));
    EXPECT_EQ(brands, (std::set<std::string>{"isom", "iso2", "avc1", "mp41"}));

    // One index and one block of media, the index ahead, so playback starts from the first ranges.
    std::optional<std::size_t> moov, mdat;
    for (std::size_t i = 0; i < top->size(); ++i) {
        const std::string& type = (*top)[i].type;
        if (type != "moov" && type != "mdat") continue;
        std::optional<std::size_t>& seen = type == "moov" ? moov : mdat;
        EXPECT_FALSE(seen) << "a second " << type;
        seen = i;
    }
    ASSERT_TRUE(moov && mdat);
    EXPECT_LT(*moov, *mdat);
    const Bytes index = (*top)[*moov].body;

    // About four seconds.
    const auto mvhd = find(index, {"mvhd"});
    ASSERT_TRUE(mvhd && mvhd->size() >= 32);
    const bool wide = (*mvhd)[0] == 1;
    const std::uint32_t scale = u32(*mvhd, wide ? 20 : 12);
    const std::uint64_t duration = wide ? u64(*mvhd, 24) : u32(*mvhd, 16);
    ASSERT_GT(scale, 0u);
    const double seconds = static_cast<double>(duration) / scale;
    EXPECT_GE(seconds, 3.5);
    EXPECT_LE(seconds, 5.0);

    // Two tracks: H.264 pictures of 1280x720 in a profile that is always 4:2:0 (baseline 66 or
    // main 77), and AAC sound (MPEG-4 audio, low complexity).
    const auto children = boxes(index);
    ASSERT_TRUE(children);
    std::vector<Track> tracks;
    for (const Box& b : *children)
        if (b.type == "trak") tracks.push_back(read_track(b.body));
    ASSERT_EQ(tracks.size(), 2u);
    if (tracks[0].handler == "soun") std::swap(tracks[0], tracks[1]);
    const Track& video = tracks[0];
    const Track& sound = tracks[1];
    EXPECT_EQ(video.handler, "vide");
    EXPECT_EQ(video.format, "avc1");
    EXPECT_EQ(video.width, 1280u);
    EXPECT_EQ(video.height, 720u);
    EXPECT_TRUE(video.profile == 66 || video.profile == 77) << video.profile;
    EXPECT_EQ(sound.handler, "soun");
    EXPECT_EQ(sound.format, "mp4a");
    EXPECT_EQ(sound.object_type, 0x40);
    EXPECT_EQ(sound.audio_object, 2);

    // Small enough to ride in the program.
    EXPECT_LT(film.size(), 1'000'000u);
}

TEST(WindowFilm, IsTheCommittedFile) {
    std::ifstream in(TARVEX_SOURCE_DIR "/src/ui/splash.mp4", std::ios::binary);
    ASSERT_TRUE(in);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const Bytes film = film_bytes();
    EXPECT_EQ(file.size(), film.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), film.begin(), film.end()));
}

}  // namespace
}  // namespace tarvex::ui::window_parts
