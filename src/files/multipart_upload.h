#pragma once

// The multipart body of an upload, read piece by piece: text fields into memory (capped),
// the one file part into a StagedFile. Its owner says where the file goes when the part
// begins, so a form that names its target first streams straight beside the target; a
// file part that comes before the target is known is staged in the temporary storage.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/staged_file.h"
#include "platform/error.h"
#include "web/context.h"

namespace qvhub::files {

class MultipartUpload {
  public:
    struct FilePart {
        std::string fileName;     // the part's filename parameter
        std::string disposition;  // its raw Content-Disposition value
    };
    // At the start of the file part (the fields before it are already in fields()):
    // a staging file to write into, nothing to stage in the temporary storage, or an
    // error that ends the read.
    using OnFile = std::function<Result<std::optional<StagedFile>>(const FilePart&)>;

    static constexpr std::size_t kMaxFieldBytes = 1 << 20;

    MultipartUpload(std::string fileField, OnFile onFile)
        : fileField_(std::move(fileField)), onFile_(std::move(onFile)) {}

    // Reads the whole body: the content type's errors, the body's and the parser's, and
    // what the callback or a write answered.
    Status Read(web::Context& c);

    const web::Fields& fields() const { return fields_; }
    // The field's text; empty when it is missing.
    std::string Field(std::string_view name) const;
    bool Has(std::string_view name) const { return web::FindField(fields_, name) != nullptr; }

    // Caps what a file part staged in the temporary storage may hold: for a caller not yet
    // proved when the part began. Past it the read fails.
    void LimitTemporaryStaging(std::size_t bytes) { stagingLimit_ = bytes; }

    bool hasFile() const { return hasFile_; }
    bool fileComplete() const { return fileComplete_; }
    bool writeFailed() const { return writeFailed_; }
    // Where the file part went; only once hasFile() holds and Read succeeded.
    StagedFile& staged() { return *staged_; }

  private:
    enum class Mode { Discard, Field, File };
    Status PartBegin(const web::Fields& headers);
    Status PartData(std::string_view data);

    std::string fileField_;
    OnFile onFile_;
    web::Fields fields_;
    std::size_t fieldBytes_ = 0;
    Mode mode_ = Mode::Discard;
    bool hasFile_ = false;
    bool fileComplete_ = false;
    bool writeFailed_ = false;
    std::optional<StagedFile> staged_;
    bool stagedInTemporary_ = false;
    std::size_t stagingLimit_ = 0;  // 0: none
    std::size_t stagedBytes_ = 0;
};

// A staging file in the temporary storage (the system's when none is set).
Result<StagedFile> StageInTemporaryStorage();

}  // namespace qvhub::files
