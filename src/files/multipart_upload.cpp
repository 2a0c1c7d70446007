#include "files/multipart_upload.h"

#include <filesystem>

#include "core/settings_store.h"
#include "web/form.h"

namespace qvhub::files {

namespace {
constexpr std::size_t kReadPiece = 256 * 1024;
}

Result<StagedFile> StageInTemporaryStorage() {
    const auto tmp = core::Settings().Read(
        [](const core::TotalAllData& live) { return live.BasicData.TmpStorage; });
    if (tmp.empty()) return StagedFile::Create(std::filesystem::temp_directory_path().string());
    std::error_code ec;
    std::filesystem::create_directories(tmp, ec);
    return StagedFile::Create(tmp);
}

std::string MultipartUpload::Field(std::string_view name) const {
    const auto* v = web::FindField(fields_, name);
    return v ? *v : std::string();
}

Status MultipartUpload::PartBegin(const web::Fields& headers) {
    mode_ = Mode::Discard;
    const auto* disp = web::FindHeaderField(headers, "Content-Disposition");
    if (!disp) return {};
    const auto name = web::HeaderParam(*disp, "name").value_or("");
    const auto file = web::HeaderParam(*disp, "filename");
    if (!file || file->empty()) {
        if (!name.empty()) {
            mode_ = Mode::Field;
            fields_.push_back({name, {}});
        }
        return {};
    }
    if (name != fileField_ || hasFile_) return {};
    hasFile_ = true;
    auto chosen = onFile_(FilePart{*file, *disp});
    if (!chosen) return std::unexpected(chosen.error());
    if (*chosen) {
        staged_.emplace(std::move(**chosen));
    } else {
        auto staged = StageInTemporaryStorage();
        if (!staged) return std::unexpected(staged.error());
        staged_.emplace(std::move(*staged));
        stagedInTemporary_ = true;
    }
    mode_ = Mode::File;
    return {};
}

Status MultipartUpload::PartData(std::string_view data) {
    switch (mode_) {
        case Mode::Discard: return {};
        case Mode::Field:
            fieldBytes_ += data.size();
            if (fieldBytes_ > kMaxFieldBytes) return Fail("multipart: message too large");
            fields_.back().value.append(data);
            return {};
        case Mode::File:
            stagedBytes_ += data.size();
            if (stagedInTemporary_ && stagingLimit_ > 0 && stagedBytes_ > stagingLimit_)
                return Fail("multipart: file part ahead of its fields is too large");
            if (auto s = staged_->Write(data); !s) {
                writeFailed_ = true;
                return s;
            }
            return {};
    }
    return {};
}

Status MultipartUpload::Read(web::Context& c) {
    const auto contentType = c.request.Header("Content-Type");
    if (web::MediaType(contentType) != "multipart/form-data")
        return Fail("request Content-Type isn't multipart/form-data");
    auto boundary = web::HeaderParam(contentType, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 70)
        return Fail("no multipart boundary param in Content-Type");
    web::MultipartParser parser(
        *boundary, {.partBegin = [this](const web::Fields& h) { return PartBegin(h); },
                    .partData = [this](std::string_view d) { return PartData(d); },
                    .partEnd = [this]() -> Status {
                        if (mode_ == Mode::File) fileComplete_ = true;
                        mode_ = Mode::Discard;
                        return {};
                    }});
    std::string buf(kReadPiece, '\0');
    for (;;) {
        auto n = c.Body().Read(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return parser.Finish();
        if (auto s = parser.Feed({buf.data(), *n}); !s) return s;
    }
}

}  // namespace qvhub::files
