#include "sync/remotes.h"

#include "core/log.h"
#include "core/service_config.h"

namespace qvhub::sync {
namespace {

RemoteInfo InfoOf(const gohttp::File& f) {
    return RemoteInfo{
        f.IsDir(),
        std::chrono::duration_cast<std::chrono::seconds>(f.ModTime().time_since_epoch()).count(),
        f.Size()};
}

class DavRemote final : public Remote {
  public:
    explicit DavRemote(std::unique_ptr<WebdavClient> client) : client_(std::move(client)) {}
    Result<RemoteInfo> Stat(const std::string& path) override {
        auto f = client_->Stat(path);
        if (!f) return std::unexpected(f.error());
        return InfoOf(*f);
    }
    Status UploadFile(const std::string& remotePath, const std::string& localPath) override {
        return UploadWebdavFile(*client_, remotePath, localPath);
    }

  private:
    std::unique_ptr<WebdavClient> client_;
};

class PeerRemote final : public Remote {
  public:
    explicit PeerRemote(std::unique_ptr<gohttp::Client> client) : client_(std::move(client)) {}
    Result<RemoteInfo> Stat(const std::string& path) override {
        auto f = client_->Stat(path);
        if (!f) return std::unexpected(f.error());
        return InfoOf(*f);
    }
    Status UploadFile(const std::string& remotePath, const std::string& localPath) override {
        return client_->UploadFile(remotePath, localPath);
    }

  private:
    std::unique_ptr<gohttp::Client> client_;
};

class CloudRemote final : public Remote {
  public:
    explicit CloudRemote(std::unique_ptr<bd::Client> client) : client_(std::move(client)) {}
    Result<RemoteInfo> Stat(const std::string& path) override {
        auto f = client_->Stat(path);
        if (!f) return std::unexpected(f.error());
        return InfoOf(*f);
    }
    Status UploadFile(const std::string& remotePath, const std::string& localPath) override {
        return client_->UploadFile(remotePath, localPath);
    }

  private:
    std::unique_ptr<bd::Client> client_;
};

}  // namespace

RemoteMaker WebdavRemoteMaker(DavTimings timings) {
    return [timings](const std::string& addr, const std::string& user, const std::string& digest) {
        std::shared_ptr<Remote> remote =
            std::make_shared<DavRemote>(std::make_unique<WebdavClient>(addr, user, digest, timings));
        return std::pair{remote, std::string("success")};
    };
}

RemoteMaker PeerRemoteMaker() {
    return [](const std::string& addr, const std::string& user, const std::string& digest) {
        auto [client, reason] = gohttp::NewClient(addr, user, digest);
        std::shared_ptr<Remote> remote;
        if (client) remote = std::make_shared<PeerRemote>(std::move(client));
        return std::pair{remote, reason};
    };
}

DriveMaker DriveRemoteMaker(platform::Clock& clock, const SyncTimings& timings) {
    bd::DriveTimings t;
    t.replyWait = timings.driveReplyWait;
    t.busyWait = timings.driveBusyWait;
    return [&clock, t](std::stop_token cancel) {
        const auto config = core::GetServiceConfig();
        const auto& token = config->Extra("cloudDriveToken");
        if (!token.is_string())
            core::qvlog::Error("conf/service.json has no text \"cloudDriveToken\" for the cloud drive");
        return DriveRemote(std::make_unique<bd::Client>(
            config->Endpoint("cloudDriveApi"), config->Endpoint("cloudDriveUpload"),
            token.is_string() ? token.get<std::string>() : std::string(), clock, t,
            std::move(cancel)));
    };
}

std::shared_ptr<Remote> DriveRemote(std::unique_ptr<bd::Client> client) {
    return std::make_shared<CloudRemote>(std::move(client));
}

}  // namespace qvhub::sync
