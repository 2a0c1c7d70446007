#pragma once

// The client of another installation's peer sync routes: a sync token for an account
// name and password digest, then file information, listings, removals, new folders and
// streamed uploads on the peer's disks. One keep-alive connection per client.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "platform/error.h"

namespace qvhub::sync::gohttp {

// File information of the peer as Stat and ReadDir give it.
struct File {
    std::string path;
    std::string name;
    std::string contentType;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modTime;
    std::string etag;
    bool isDir = false;

    const std::string& Name() const { return name; }
    std::int64_t Size() const { return size; }
    // A folder: the folder flag and 0775; a file: 0664.
    mode_t Mode() const { return isDir ? (S_IFDIR | 0775) : 0664; }
    std::chrono::system_clock::time_point ModTime() const { return modTime; }
    bool IsDir() const { return isDir; }
    const std::string& Path() const { return path; }
    const std::string& ContentType() const { return contentType; }
    const std::string& ETag() const { return etag; }
};

// The limits of every request: the peer's routes have none of their own, so a dead
// peer must not hold a sync task for ever.
struct ClientTimings {
    std::chrono::milliseconds connect{10'000};
    std::chrono::seconds stall{60};  // no byte moved either way
};

class Client {
  public:
    const std::string Addr;
    const std::string Username;
    const std::string Token;

    Client(std::string addr, std::string username, std::string token, ClientTimings timings);

    Result<File> Stat(std::string_view path);
    Result<std::vector<File>> ReadDir(std::string_view path);
    Status RemoveAll(std::string_view path);
    Status MkdirAll(std::string_view path);
    // Streams localPath to path on the peer with its modification second; a refusal of
    // the peer is an error ("upload failed (<errMsg>)").
    Status UploadFile(std::string_view path, const std::string& localPath);

  private:
    Result<core::HttpResponse> PostForm(std::string_view route, std::string_view path);
    core::HttpRequest Base(std::string_view route) const;

    ClientTimings timings_;
    core::HttpClient http_;
};

// (client, "success") or (nullptr, the reason).
std::pair<std::unique_ptr<Client>, std::string> NewClient(std::string_view addr,
                                                          std::string_view username,
                                                          std::string_view passwordDigest,
                                                          ClientTimings timings = {});

}  // namespace qvhub::sync::gohttp
