#include "files/picture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <fstream>

#include "support/temp_dir.h"

namespace qvhub::files {
namespace {

void WriteBytes(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// An RGBA PNG: the left half opaque red, the right half fully transparent.
std::string RedAndClearPng(int w, int h) {
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x) {
            auto* px = &rgba[(std::size_t(y) * w + x) * 4];
            px[0] = 255;
            px[3] = 255;
        }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
    out.resize(size);
    return out;
}

Picture Grey(int w, int h, std::uint8_t v) {
    return Picture{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3, v)};
}

TEST(Thumbnail, WidthAndHeightFromTheQuery) {
    struct Case {
        std::string_view query;
        int width;
    } cases[] = {{"", 100},    {"abc", 100},   {"5", 100},
                 {"-7", 100},  {"6", 6},       {"50", 50},
                 {"12x", 100}, {"4096", 4096}, {"99999999999", kMaxThumbnailWidth}};
    for (const auto& c : cases)
        EXPECT_EQ(ThumbnailWidth(c.query), c.width) << c.query;
    EXPECT_EQ(ThumbnailHeight(50, 400, 300), 37);
    EXPECT_EQ(ThumbnailHeight(100, 400, 300), 75);
    EXPECT_EQ(ThumbnailHeight(6, 3, 2), 4);
    // A very wide picture still gets one row.
    EXPECT_EQ(ThumbnailHeight(100, 100000, 1), 1);
}

TEST(Thumbnail, PngTransparencyTurnsWhiteAndScales) {
    test::TempDir dir;
    WriteBytes(dir / "p.png", RedAndClearPng(400, 300));
    auto decoded = DecodePictureFile((dir / "p.png").string(), {});
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->fullWidth, 400);
    EXPECT_EQ(decoded->fullHeight, 300);
    const auto& p = decoded->picture;
    auto px = [&](const Picture& pic, int x, int y) {
        const auto* v = &pic.rgb[(std::size_t(y) * pic.width + x) * 3];
        return std::array<int, 3>{v[0], v[1], v[2]};
    };
    EXPECT_EQ(px(p, 0, 0), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(px(p, 399, 299), (std::array<int, 3>{255, 255, 255}));

    const auto small = ScaleBilinear(p, 50, ThumbnailHeight(50, 400, 300));
    EXPECT_EQ(small.width, 50);
    EXPECT_EQ(small.height, 37);
    EXPECT_EQ(px(small, 2, 10), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(px(small, 47, 10), (std::array<int, 3>{255, 255, 255}));
    // Enlarged, a flat picture stays flat.
    const auto big = ScaleBilinear(Grey(2, 2, 77), 9, 9);
    for (auto v : big.rgb)
        ASSERT_EQ(v, 77);
}

TEST(Thumbnail, JpegRoundTripAndReducedDecoding) {
    test::TempDir dir;
    auto jpeg = EncodeJpeg(Grey(640, 480, 128), 80);
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    ASSERT_GT(jpeg->size(), 3u);
    EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xff);
    WriteBytes(dir / "p.jpg", *jpeg);

    auto whole = DecodePictureFile((dir / "p.jpg").string(), {});
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->picture.width, 640);
    // Asked for a 100-pixel thumbnail, the decoder may go down to 1/4 (160 wide), not 1/8.
    auto reduced = DecodePictureFile((dir / "p.jpg").string(), {.minWidth = 100});
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->picture.width, 160);
    EXPECT_EQ(reduced->picture.height, 120);
    EXPECT_EQ((std::pair{reduced->fullWidth, reduced->fullHeight}), (std::pair{640, 480}));
    EXPECT_NEAR(reduced->picture.rgb[0], 128, 2);
}

TEST(Thumbnail, RefusedInputs) {
    test::TempDir dir;
    // A GIF, an empty file, a truncated PNG and a missing file are no pictures.
    WriteBytes(dir / "a.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14));
    WriteBytes(dir / "empty.png", "");
    WriteBytes(dir / "cut.png", RedAndClearPng(40, 30).substr(0, 60));
    for (const char* name : {"a.gif", "empty.png", "cut.png", "missing.jpg"})
        EXPECT_FALSE(DecodePictureFile((dir / name).string(), {})) << name;

    // Sizes come from the header and are refused before any pixel is decoded.
    WriteBytes(dir / "big.png", RedAndClearPng(400, 300));
    EXPECT_FALSE(DecodePictureFile((dir / "big.png").string(), {.maxPixels = 400 * 299}));
    std::string jpeg = *EncodeJpeg(Grey(16, 16, 10), 80);
    const auto sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    // SOF0: length(2) precision(1) height(2) width(2): claim 60000 x 60000.
    jpeg[sof + 5] = char(0xea), jpeg[sof + 6] = char(0x60);
    jpeg[sof + 7] = char(0xea), jpeg[sof + 8] = char(0x60);
    WriteBytes(dir / "huge.jpg", jpeg);
    auto huge = DecodePictureFile((dir / "huge.jpg").string(), {});
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message.find("too large"), std::string::npos);
    // A corrupt body after a valid header fails cleanly.
    std::string broken = *EncodeJpeg(Grey(64, 64, 10), 80);
    broken.resize(broken.size() / 2);
    WriteBytes(dir / "broken.jpg", broken);
    (void)DecodePictureFile((dir / "broken.jpg").string(), {});

    EXPECT_FALSE(EncodeJpeg(Picture{}, 80));
    EXPECT_FALSE(EncodeJpeg(Grey(70000, 1, 0), 80));
}

}  // namespace
}  // namespace qvhub::files
