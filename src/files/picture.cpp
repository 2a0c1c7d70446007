#include "files/picture.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/regular_file.h"

namespace qvhub::files {
namespace {

// Progressive JPEGs with endless scans cost time without growing the picture.
constexpr int kMaxJpegScans = 1000;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// libjpeg reports errors by a call that must not return: back to the setjmp in the caller.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr info) {
    auto* err = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, err->message);
    std::longjmp(err->jump, 1);
}

void JpegOutputMessage(j_common_ptr) {}

void JpegProgress(j_common_ptr info) {
    if (info->is_decompressor) {
        auto* d = reinterpret_cast<j_decompress_ptr>(info);
        if (d->input_scan_number > kMaxJpegScans) {
            auto* err = reinterpret_cast<JpegError*>(info->err);
            std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxJpegScans);
            std::longjmp(err->jump, 1);
        }
    }
}

// Everything that must survive a longjmp lives in the caller's frame before setjmp.
struct JpegDecodeState {
    jpeg_decompress_struct info{};
    JpegError err{};
    jpeg_progress_mgr progress{};
    bool created = false;
    ~JpegDecodeState() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

bool DecodeJpegInto(std::FILE* file, const PictureLimits& limits, JpegDecodeState& s,
                    DecodedPicture& out, std::string& error) {
    s.info.err = jpeg_std_error(&s.err.mgr);
    s.err.mgr.error_exit = JpegErrorExit;
    s.err.mgr.output_message = JpegOutputMessage;
    if (setjmp(s.err.jump)) {
        error = s.err.message;
        return false;
    }
    jpeg_create_decompress(&s.info);
    s.created = true;
    s.progress.progress_monitor = JpegProgress;
    s.info.progress = &s.progress;
    jpeg_stdio_src(&s.info, file);
    jpeg_read_header(&s.info, TRUE);
    out.fullWidth = static_cast<int>(s.info.image_width);
    out.fullHeight = static_cast<int>(s.info.image_height);
    if (out.fullWidth <= 0 || out.fullHeight <= 0) {
        error = "empty picture";
        return false;
    }
    // The largest reduction that keeps the picture at least as wide as the thumbnail.
    unsigned denom = 1;
    while (denom < 8 && limits.minWidth > 0 &&
           (s.info.image_width + denom * 2 - 1) / (denom * 2) >= unsigned(limits.minWidth) &&
           (s.info.image_height + denom * 2 - 1) / (denom * 2) >= 1)
        denom *= 2;
    s.info.scale_num = 1;
    s.info.scale_denom = denom;
    s.info.out_color_space = JCS_RGB;
    jpeg_calc_output_dimensions(&s.info);
    const std::uint64_t pixels =
        std::uint64_t(s.info.output_width) * std::uint64_t(s.info.output_height);
    if (pixels > limits.maxPixels) {
        error = "picture too large";
        return false;
    }
    jpeg_start_decompress(&s.info);
    Picture& p = out.picture;
    p.width = static_cast<int>(s.info.output_width);
    p.height = static_cast<int>(s.info.output_height);
    p.rgb.assign(pixels * 3, 0xff);
    while (s.info.output_scanline < s.info.output_height) {
        JSAMPROW row = p.rgb.data() + std::size_t(s.info.output_scanline) * p.width * 3;
        jpeg_read_scanlines(&s.info, &row, 1);
    }
    jpeg_finish_decompress(&s.info);
    return true;
}

Result<DecodedPicture> DecodePng(std::FILE* file, const PictureLimits& limits) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, file)) return Fail("png: {}", image.message);
    struct Freer {
        png_image* i;
        ~Freer() { png_image_free(i); }
    } freer{&image};
    const std::uint64_t pixels = std::uint64_t(image.width) * image.height;
    if (image.width == 0 || image.height == 0 || pixels > limits.maxPixels ||
        image.width > 1'000'000 || image.height > 1'000'000)
        return Fail("picture too large");
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(pixels * 4);
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        return Fail("png: {}", image.message);
    DecodedPicture out;
    out.fullWidth = static_cast<int>(image.width);
    out.fullHeight = static_cast<int>(image.height);
    Picture& p = out.picture;
    p.width = out.fullWidth;
    p.height = out.fullHeight;
    p.rgb.assign(pixels * 3, 0);
    for (std::uint64_t i = 0; i < pixels; ++i) {
        const unsigned a = rgba[i * 4 + 3];
        for (int ch = 0; ch < 3; ++ch)
            p.rgb[i * 3 + ch] =
                static_cast<std::uint8_t>((rgba[i * 4 + ch] * a + 255 * (255 - a) + 127) / 255);
    }
    return out;
}

struct JpegEncodeState {
    jpeg_compress_struct info{};
    JpegError err{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    bool created = false;
    ~JpegEncodeState() {
        if (created) jpeg_destroy_compress(&info);
        std::free(buffer);
    }
};

bool EncodeJpegInto(const Picture& p, int quality, JpegEncodeState& s, std::string& error) {
    s.info.err = jpeg_std_error(&s.err.mgr);
    s.err.mgr.error_exit = JpegErrorExit;
    s.err.mgr.output_message = JpegOutputMessage;
    if (setjmp(s.err.jump)) {
        error = s.err.message;
        return false;
    }
    jpeg_create_compress(&s.info);
    s.created = true;
    jpeg_mem_dest(&s.info, &s.buffer, &s.size);
    s.info.image_width = static_cast<JDIMENSION>(p.width);
    s.info.image_height = static_cast<JDIMENSION>(p.height);
    s.info.input_components = 3;
    s.info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&s.info);
    jpeg_set_quality(&s.info, quality, TRUE);
    jpeg_start_compress(&s.info, TRUE);
    while (s.info.next_scanline < s.info.image_height) {
        auto* row =
            const_cast<JSAMPROW>(p.rgb.data() + std::size_t(s.info.next_scanline) * p.width * 3);
        jpeg_write_scanlines(&s.info, &row, 1);
    }
    jpeg_finish_compress(&s.info);
    return true;
}

}  // namespace

Result<DecodedPicture> DecodePictureFile(const std::string& path, const PictureLimits& limits) {
    // A FIFO or a device would hold the worker until something writes to it.
    auto opened = platform::OpenRegularFile(path);
    if (!opened) return std::unexpected(opened.error());
    FilePtr file(::fdopen(opened->fd.get(), "rb"));
    if (!file) return Fail("open {}: {}", path, std::strerror(errno));
    (void)opened->fd.release();  // the stream owns it now
    unsigned char magic[8] = {};
    const auto got = std::fread(magic, 1, sizeof magic, file.get());
    std::rewind(file.get());
    if (got >= 3 && magic[0] == 0xff && magic[1] == 0xd8 && magic[2] == 0xff) {
        auto state = std::make_unique<JpegDecodeState>();
        DecodedPicture out;
        std::string error;
        if (!DecodeJpegInto(file.get(), limits, *state, out, error)) return Fail("jpeg: {}", error);
        return out;
    }
    if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) return DecodePng(file.get(), limits);
    return Fail("image: unknown format");
}

Picture ScaleBilinear(const Picture& src, int w, int h) {
    Picture out;
    out.width = w;
    out.height = h;
    out.rgb.resize(std::size_t(w) * h * 3);
    if (src.width <= 0 || src.height <= 0) return out;
    const double sx = double(src.width) / w, sy = double(src.height) / h;
    // Pixel centres map onto pixel centres; samples beyond the edge repeat the edge.
    std::vector<int> x0(w), x1(w);
    std::vector<double> fx(w);
    for (int x = 0; x < w; ++x) {
        double p = (x + 0.5) * sx - 0.5;
        p = std::clamp(p, 0.0, double(src.width - 1));
        x0[x] = static_cast<int>(p);
        x1[x] = std::min(x0[x] + 1, src.width - 1);
        fx[x] = p - x0[x];
    }
    for (int y = 0; y < h; ++y) {
        double p = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(src.height - 1));
        const int y0 = static_cast<int>(p), y1 = std::min(y0 + 1, src.height - 1);
        const double fy = p - y0;
        const std::uint8_t* r0 = src.rgb.data() + std::size_t(y0) * src.width * 3;
        const std::uint8_t* r1 = src.rgb.data() + std::size_t(y1) * src.width * 3;
        std::uint8_t* dst = out.rgb.data() + std::size_t(y) * w * 3;
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const double top = r0[x0[x] * 3 + ch] * (1 - fx[x]) + r0[x1[x] * 3 + ch] * fx[x];
                const double bottom = r1[x0[x] * 3 + ch] * (1 - fx[x]) + r1[x1[x] * 3 + ch] * fx[x];
                dst[x * 3 + ch] = static_cast<std::uint8_t>(
                    std::lround(std::clamp(top * (1 - fy) + bottom * fy, 0.0, 255.0)));
            }
    }
    return out;
}

Result<std::string> EncodeJpeg(const Picture& picture, int quality) {
    if (picture.width <= 0 || picture.height <= 0 || picture.width > 65500 ||
        picture.height > 65500)
        return Fail("jpeg: cannot encode a {}x{} picture", picture.width, picture.height);
    auto state = std::make_unique<JpegEncodeState>();
    std::string error;
    if (!EncodeJpegInto(picture, quality, *state, error)) return Fail("jpeg: {}", error);
    return std::string(reinterpret_cast<const char*>(state->buffer), state->size);
}

int ThumbnailWidth(std::string_view query) {
    long long w = 0;
    const auto* end = query.data() + query.size();
    const auto [p, ec] = std::from_chars(query.data(), end, w);
    if (query.empty() || ec != std::errc() || p != end || w <= 5) return 100;
    return static_cast<int>(std::min<long long>(w, kMaxThumbnailWidth));
}

int ThumbnailHeight(int width, int pictureWidth, int pictureHeight) {
    if (pictureWidth <= 0) return 1;
    const double h = std::trunc(double(width) * pictureHeight / pictureWidth);
    return static_cast<int>(std::clamp(h, 1.0, 1e9));
}

}  // namespace qvhub::files
