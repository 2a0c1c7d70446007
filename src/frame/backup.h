#pragma once

#include <cstddef>
#include <filesystem>

#include "core/config_file.h"
#include "platform/error.h"
#include "web/context.h"

namespace qvhub::frame {

// The largest restore file taken: any configuration the service reads at start.
inline constexpr std::size_t kMaxRestoreBytes = core::kConfigFileMaxBytes;

// Writes a zip archive of folder and everything below it, each entry named by its path
// relative to base ("conf/", "conf/qvhub.cfg", ...); folders end in "/", files are
// deflated. Links and special files are left out. The archive is readable by its owner
// only.
Status ZipFolder(const std::filesystem::path& folder, const std::filesystem::path& base,
                 const std::filesystem::path& archive);

// Sends a file as a download named by its base name; a file that cannot be opened is
// answered with a redirect to "/404". The file may be removed once this returns.
void SendAttachment(web::Context& c, const std::filesystem::path& file);

void DownloadConfigFile(web::Context& c);
void DownloadCfgConfigFile(web::Context& c);
void SetCfgConfigAttr(web::Context& c);
void UploadCfgConfigFile(web::Context& c);

}  // namespace qvhub::frame
