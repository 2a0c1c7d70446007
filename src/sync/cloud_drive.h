#pragma once

// The cloud drive's open API as a sync task on channel 3 uses it: file information by a
// name search in the parent folder, and uploads that overwrite. Every drive path lies
// under the application folder. The access token rides in the query of every request,
// so no address leaves this client with its query.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "sync/peer_client.h"

namespace qvhub::sync::bd {

// The same record the peer client answers.
using File = gohttp::File;

inline constexpr std::string_view kAppFolder = "/apps/qvhub";
inline constexpr std::int64_t kBusyErrno = 31034;  // the drive asks to be asked later

struct DriveTimings {
    std::chrono::milliseconds replyWait{3'000};  // after every search reply
    std::chrono::milliseconds busyWait{10'000};  // more after a "busy" reply
    std::chrono::milliseconds searchLimit{10'000};
    std::chrono::milliseconds connect{10'000};  // uploads: no overall limit, but these
    std::chrono::seconds stall{60};
};

class Client {
  public:
    const std::string Addr;  // the API endpoint + "/rest/2.0/xpan"
    const std::string Path;  // kAppFolder
    const std::string Token;

    // apiBase and uploadBase: the "cloudDriveApi" and "cloudDriveUpload" endpoints. The
    // waits sleep on clock and end early (with an error) once cancel is requested.
    Client(std::string_view apiBase, std::string_view uploadBase, std::string token,
           platform::Clock& clock, DriveTimings timings, std::stop_token cancel);

    // A name missing from the search is size -1, no folder and no error.
    Result<File> Stat(std::string_view drivePath);
    // Streams the file as the multipart part "file", named by its base name.
    Status UploadFile(std::string_view drivePath, const std::string& localPath);
    // The drive makes folders on upload; these send nothing.
    Result<std::vector<File>> ReadDir(std::string_view) { return std::vector<File>{}; }
    Status MkdirAll(std::string_view) { return {}; }
    Status RemoveAll(std::string_view) { return {}; }

  private:
    std::string uploadBase_;
    platform::Clock& clock_;
    DriveTimings timings_;
    std::stop_token cancel_;
    core::HttpClient http_;
};

// The address without its query and fragment: what may be logged or shown.
std::string WithoutQuery(std::string_view url);

}  // namespace qvhub::sync::bd
