#pragma once

// The three clients of sync tasks as the scan sees them (`Remote`), and the makers the
// service's sync tasks use.

#include "platform/clock.h"
#include "sync/cloud_drive.h"
#include "sync/sync_tasks.h"
#include "sync/webdav_client.h"

namespace qvhub::sync {

// Channel 1: a WebDAV client of the address, user name and password digest.
RemoteMaker WebdavRemoteMaker(DavTimings timings = {});
// Channel 2: a token from the peer, then its client.
RemoteMaker PeerRemoteMaker();
// Channel 3: the "cloudDriveApi" and "cloudDriveUpload" endpoints and the
// "cloudDriveToken" of the deployment settings, read at each make.
DriveMaker DriveRemoteMaker(platform::Clock& clock, const SyncTimings& timings);

// The cloud-drive client as a Remote (tests make their own clients).
std::shared_ptr<Remote> DriveRemote(std::unique_ptr<bd::Client> client);

}  // namespace qvhub::sync
