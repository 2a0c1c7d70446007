#pragma once

// Thumbnails: JPEG and PNG pictures decoded (sizes checked from the header first), drawn
// over white with bilinear scaling and encoded as JPEG. No web types here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvhub::files {

// 8-bit RGB, rows packed, transparency already over white.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

struct PictureLimits {
    // Larger pictures are refused before anything is decoded.
    std::uint64_t maxPixels = 40'000'000;
    // A JPEG may be decoded at 1/2, 1/4 or 1/8 as long as it stays this wide.
    int minWidth = 0;
};

// The picture in the file, JPEG or PNG by its first bytes. The reported width and height
// are the picture's own, also when a JPEG was decoded smaller (see PictureLimits).
struct DecodedPicture {
    Picture picture;
    int fullWidth = 0;
    int fullHeight = 0;
};
Result<DecodedPicture> DecodePictureFile(const std::string& path, const PictureLimits& limits);

// The source scaled onto a w x h canvas with bilinear interpolation.
Picture ScaleBilinear(const Picture& source, int w, int h);

// Baseline JPEG at the given quality (1..100).
Result<std::string> EncodeJpeg(const Picture& picture, int quality);

// The thumbnail width from the query: a decimal above 5, else 100; at most maxWidth.
inline constexpr int kMaxThumbnailWidth = 4096;
int ThumbnailWidth(std::string_view query);
// H = W x height / width, cut towards zero; at least one row.
int ThumbnailHeight(int width, int pictureWidth, int pictureHeight);

}  // namespace qvhub::files
