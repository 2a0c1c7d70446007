#include "web/route_tables.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace qvhub::web {
namespace {

constexpr bool kAdmin = true;
constexpr bool kNoRule = false;

constexpr FixedParam kApiForm[] = {{"t", "/api"}};
constexpr FixedParam kApiFormSort0[] = {{"t", "/api"}, {"sort", "0"}};
// The folder picker: folders only, over the whole machine.
constexpr FixedParam kApiFormFolderPicker[] = {
    {"t", "/api"}, {"glo", "on"}, {"sort", "0"}, {"object", "folder"}};

// One block per owning subsystem, the web frame first; within a block the rows keep the
// order of registration. Rows preceded by an "Administrators only" comment say why that
// operation is kept to administrators.
constexpr RouteEntry kPages[] = {
    // Web frame.
    {"GET", "/user-defined.jpg", "OpenUserDefineJpg", 2},
    {"POST", "/login", "LoginPost", 2},
    {"GET", "/login", "LoginGet", 2},
    {"POST", "/update-securePath", "UpdateSecurePath", 2, kAdmin},
    {"GET", "/home", "QVHomeGet", 2, kAdmin},
    {"GET", "/get-sysInfo", "GetSysInfo", 2},
    {"GET", "/about", "AboutGet", 2},
    {"GET", "/restart-proccess", "RestartProcess", 2, kAdmin},
    {"GET", "/logout", "ExitGet", 2},
    {"GET", "/logout/api", "ExitApiGet", 2},
    {"GET", "/user-logout", "ExitGet", 2},
    {"GET", "/setting/*t", "SettingGet", 2, kAdmin},
    {"POST", "/update-web-config", "UpdateWebConfig", 2, kAdmin},
    {"POST", "/update-web-background", "UpdateWebBackground", 2, kAdmin},
    {"GET", "/get-web-background", "GetWebBackground", 2, kAdmin},
    {"GET", "/common-oper", "CommonOperGet", 2},
    {"GET", "/example", "ExampleGet", 2},
    {"POST", "/start-loAuthLogin", "StartLoAuthLogin", 2, kAdmin},
    {"POST", "/stop-loAuthLogin", "StopLoAuthLogin", 2, kAdmin},
    {"GET", "/get-currentuser/api", "CurrentUserGet", 2},
    {"POST", "/add-userinfo", "AddUserInfo", 2, kAdmin},
    {"DELETE", "/delete-userinfo", "DeleteUserInfo", 2, kAdmin},
    {"POST", "/update-userinfo", "UpdateUserInfo", 2},
    {"GET", "/user/*t", "UserList", 2},
    {"GET", "/get-user", "GetUser", 2, kAdmin},
    {"POST", "/update-superUser", "UpdateSuperAdminUser", 2, kAdmin},
    {"POST", "/close-fileservice", "CloseFileService", 2, kAdmin},
    {"POST", "/open-fileservice", "OpenFileService", 2, kAdmin},
    {"POST", "/update-tmpStorage", "UpdateTmpStorage", 2, kAdmin},
    {"GET", "/get-qvhubFile", "GetQVHubFile", 2, kAdmin},
    {"GET", "/unzip-qvhubFile", "UnZipQVHubFile", 2, kAdmin},
    {"GET", "/upgrade-qvhubFile", "UpgradeQVHubFile", 2, kAdmin},
    {"GET", "/upgrade", "ExeUpgrade", 2, kAdmin},
    {"GET", "/check-version", "CheckVersion", 2},
    {"GET", "/get-version", "GetVersion", 2},
    {"POST", "/update-logConfig", "UpdateLogConfig", 2, kAdmin},
    {"POST", "/update-portConfig", "UpdatePortConfig", 2, kAdmin},
    {"POST", "/update-moduleUnloadStatus", "UpdateModuleUnloadStatus", 2, kAdmin},
    {"GET", "/log", "UserLog", 2, kAdmin},
    {"GET", "/download-config-file", "DownloadConfigFile", 2, kAdmin},
    {"GET", "/download-cfg-config-file", "DownloadCfgConfigFile", 2, kAdmin},
    {"POST", "/upload-cfg-config-file", "UploadCfgConfigFile", 2, kAdmin},
    {"POST", "/set-cfg-config-attr", "SetCfgConfigAttr", 2, kAdmin},
    // Web file manager.
    {"GET", "/file-management/*t", "FileManagementGet", 3},
    {"GET", "/find-files/*t", "ShowFindFilesManagement", 3},
    {"GET", "/share-fileManagement/*t", "ShareFileManagement", 3},
    // Administrators only: the global file switch, as start-localFile.
    {"POST", "/start-fileService", "StartFileService", 3, kAdmin},
    // Administrators only: the global file switch, as stop-localFile.
    {"POST", "/stop-fileService", "StopFileService", 3, kAdmin},
    // Administrators only: office settings of the settings page.
    {"POST", "/update-fileSetting", "UpdateFileSetting", 3, kAdmin},
    // Administrators only: office settings of the settings page.
    {"POST", "/update-officeAttr", "UpdateOfficeAttr", 3, kAdmin},
    {"GET", "/download-file/*t", "DownloadFileGet", 3},
    {"GET", "/download-folder", "DownloadFolderGet", 3},
    {"GET", "/download-local-folder/*t", "DownloadLocalFolder", 3},
    {"POST", "/gzip-folder", "GzipFolderPost", 3},
    {"POST", "/upload-file", "FileuploaFilePost", 3},
    {"POST", "/upload-folder", "FileuploaFolderPost", 3},
    {"POST", "/folder-exist", "FolderExist", 3},
    {"POST", "/file-exist", "FileExistPost", 3},
    {"POST", "/muti-file-exist", "MutiFileExist", 3},
    {"GET", "/open-file/*p", "OpenFileGet", 3},
    {"GET", "/get-thumbnail/*p", "GetThumbnail", 3},
    {"POST", "/save-file", "SaveFile", 3},
    {"GET", "/import-file", "ImportFileGet", 3},
    {"POST", "/create-folder", "CreateFolder", 3},
    {"POST", "/create-file", "CreateFile", 3},
    {"POST", "/move-object", "MoveObject", 3},
    {"POST", "/copy-object", "CopyObject", 3},
    {"POST", "/oper-object-exec", "OperObjectExec", 3},
    {"DELETE", "/delete-object", "DeleteObject", 3},
    {"POST", "/rename-object", "RenameObject", 3},
    {"GET", "/online-shareFile", "OnlineShareFile", 3},
    {"GET", "/download-shareFile", "DownloadShareFile", 3},
    {"GET", "/get-shareLink/*t", "GetShareLink", 3},
    {"POST", "/add-shareLink", "AddShareLink", 3},
    {"POST", "/auth-shareLink", "AuthShareLink", 3},
    {"POST", "/update-shareLink", "UpdateShareLink", 3},
    {"POST", "/delete-shareLink", "DeleteShareLink", 3},
    {"POST", "/update-shareLinkUrl", "UpdateShareLinkUrl", 3, kAdmin},
    {"POST", "/start-shareLink", "StartShareLink", 3},
    {"POST", "/stop-shareLink", "StopShareLink", 3},
    {"GET", "/get-collect/*t", "GetCollectFile", 3},
    {"POST", "/add-collect", "AddCollectFile", 3},
    {"POST", "/delete-collect", "DeleteCollectFile", 3},
    {"POST", "/update-collect", "UpdateCollectFile", 3},
    {"GET", "/open-text/*t", "OpenText", 3},
    {"POST", "/save-text", "SaveText", 3},
    {"GET", "/localFile", "GetLocalFile", 3},
    {"POST", "/start-localFile", "StartLocalFileService", 3, kAdmin},
    {"POST", "/stop-localFile", "StopLocalFileService", 3, kAdmin},
    {"POST", "/update-localFileUser", "UpdateUserLocalFile", 3, kAdmin},
    {"POST", "/stop-localFileUser", "StopUserLocalFile", 3, kAdmin},
    {"GET", "/file-mgmt", "GetFileMgmt", 3, kAdmin},
    {"POST", "/update-fileMgmtUser", "UpdateUserFileMgmt", 3, kAdmin},
    {"POST", "/stop-fileMgmtUser", "StopUserFileMgmt", 3, kAdmin},
    // WebDAV server.
    {"GET", "/webdav", "GetWebdav", 4, kAdmin},
    {"GET", "/get-webdav", "GetWebdavInfo", 4},
    {"POST", "/start-webdav", "StartWebdav", 4, kAdmin},
    {"POST", "/stop-webdav", "StopWebdav", 4, kAdmin},
    {"POST", "/update-webdavUser", "UpdateUserWebdav", 4, kAdmin},
    {"POST", "/stop-webdavUser", "StopUserWebdav", 4, kAdmin},
    {"POST", "/start-qvdav", "StartQVdavService", 4, kAdmin},
    {"POST", "/stop-qvdav", "StopQVdavService", 4, kAdmin},
    {"GET", "/webdav-file/*t", "WebDavFileList", 4},
    {"GET", "/webdav-open-file/*t", "WebdavOpenFile", 4},
    {"GET", "/webdav-open-text/*t", "WebdavOpenText", 4},
    {"POST", "/webdav-save-text", "WebdavSaveText", 4},
    {"GET", "/webdav-download-file/*t", "WebdavDownloadFile", 4},
    {"GET", "/webdav-download-folder/*t", "WebdavDownloadFolder", 4},
    {"GET", "/webdav-open-video-file/*t", "WebdavOpenVideoFile", 4},
    {"POST", "/webdav-upload-file", "WebdavFileuploaFilePost", 4},
    {"POST", "/webdav-upload-folder", "WebdavFileuploaFolderPost", 4},
    {"DELETE", "/webdav-delete-object", "WebdavDeleteObject", 4},
    {"POST", "/webdav-create-folder", "WebdavCreateFolder", 4},
    {"POST", "/webdav-create-file", "WebdavCreateFile", 4},
    {"POST", "/webdav-copy-object", "WebdavCopyObject", 4},
    {"POST", "/webdav-move-object", "WebdavMoveObject", 4},
    {"POST", "/webdav-rename-object", "WebdavRenameObject", 4},
    {"GET", "/webdav-find-files/*t", "WebdavFindFiles", 4},
    {"POST", "/update-webdav-web", "UpdateWebdavWeb", 4, kAdmin},
    {"GET", "/webdav-client", "WebdavClientTips", 4},
    // Relay registry, data centre and port mapping.
    {"GET", "/mapping/*t", "MappingGet", 5, kAdmin},
    {"POST", "/mapping", "MappingPost", 5, kAdmin},
    {"DELETE", "/mapping", "MappingDelete", 5, kAdmin},
    {"POST", "/update-mapping", "MappingUpdate", 5, kAdmin},
    {"POST", "/restart-mapping", "MappingRestartPost", 5, kAdmin},
    {"POST", "/stop-mapping", "MappingStopPost", 5, kAdmin},
    {"POST", "/start-qvs", "QVSStart", 5, kAdmin},
    {"POST", "/stop-qvs", "QVSStop", 5, kAdmin},
    // Administrators only: the local mapping server's settings.
    {"POST", "/update-local-server", "UpdateLocalServer", 5, kAdmin},
    {"GET", "/server", "GetServerHome", 5, kAdmin},
    {"GET", "/get-server", "GetServer", 5, kAdmin},
    {"POST", "/select-server", "SelectServer", 5, kAdmin},
    // Administrators only: undoes the relay choice of select-server.
    {"POST", "/unselect-server", "UnSelectServer", 5, kAdmin},
    // Administrators only: undoes the relay choice of select-server.
    {"POST", "/forceCancelSelect-server", "ForceCancelSelectServer", 5, kAdmin},
    {"POST", "/update-brServer", "UpdateBrUpdate", 5, kAdmin},
    {"POST", "/close-brServer", "CloseBrServer", 5, kAdmin},
    {"POST", "/open-brServer", "OpenBrServer", 5, kAdmin},
    {"POST", "/update-brServerService", "UpdateBrServerService", 5, kAdmin},
    {"POST", "/update-defaultBrServer", "UpdateDefaultBrServer", 5, kAdmin},
    {"POST", "/stop-brServerService", "StopBrServerService", 5, kAdmin},
    {"POST", "/open-brServerService", "OpenBrServer", 5, kAdmin},
    // Tunnels.
    {"GET", "/tunnel-client/*t", "TunnelClient", 6, kAdmin},
    {"POST", "/update-tunnel-client", "UpdateTunnelClient", 6, kAdmin},
    {"POST", "/stop-tunnel-client", "StopTunnelClient", 6, kAdmin},
    {"POST", "/add-tunnel-mapping", "AddTunnelMapping", 6, kAdmin},
    {"POST", "/update-tunnel-mapping", "UpdateTunnelMapping", 6, kAdmin},
    {"POST", "/stop-tunnel-mapping", "StopTunnelMapping", 6, kAdmin},
    {"POST", "/delete-tunnel-mapping", "DeleteTunnelMapping", 6, kAdmin},
    {"GET", "/tunnel-server/*t", "TunnelTemplate", 6, kAdmin},
    {"POST", "/add-tunnel-template", "AddTunnelTemplate", 6, kAdmin},
    {"POST", "/update-tunnel-template", "UpdateTunnelTemplate", 6, kAdmin},
    {"POST", "/stop-tunnel-template", "StopTunnelTemplate", 6, kAdmin},
    {"POST", "/delete-tunnel-template", "DeleteTunnelTemplate", 6, kAdmin},
    {"POST", "/update-tunnel-server", "UpdateTunnelServer", 6, kAdmin},
    {"POST", "/stop-tunnel-server", "StopTunnelServer", 6, kAdmin},
    // P2P and proxies.
    {"GET", "/get-proxy/*t", "ProxyGet", 7, kAdmin},
    {"POST", "/start-proxy", "ProxyStart", 7, kAdmin},
    {"POST", "/stop-proxy", "ProxyStop", 7, kAdmin},
    {"POST", "/update-proxy", "ProxyUpdate", 7, kAdmin},
    {"GET", "/get-socks5/*t", "Socks5Get", 7, kAdmin},
    {"POST", "/start-socks5", "Socks5Update", 7, kAdmin},
    {"POST", "/stop-socks5", "Socks5Stop", 7, kAdmin},
    {"POST", "/update-socks5", "Socks5Update", 7, kAdmin},
    {"GET", "/get-p2pList", "GetP2PList", 7, kAdmin},
    {"GET", "/get-p2pNode", "GetP2PNode", 7, kAdmin},
    {"POST", "/start-p2pServer", "StartP2PServer", 7, kAdmin},
    {"POST", "/stop-p2pServer", "StopP2PServer", 7, kAdmin},
    {"POST", "/start-p2pClient", "StartP2PClient", 7, kAdmin},
    {"POST", "/stop-p2pClient", "StopP2PClient", 7, kAdmin},
    {"POST", "/update-p2pClient", "UpdateP2PClient", 7, kAdmin},
    {"POST", "/update-p2pClientNum", "UpdateP2PClientNum", 7, kAdmin},
    {"POST", "/start-p2pListen", "StartP2PListen", 7, kAdmin},
    {"POST", "/stop-p2pListen", "StopP2PListen", 7, kAdmin},
    {"POST", "/delete-p2pListen", "DeleteP2PListen", 7, kAdmin},
    {"POST", "/update-p2pListen", "UpdateP2PListen", 7, kAdmin},
    {"POST", "/restart-all-p2pListen", "RestartAllP2PListen", 7, kAdmin},
    {"POST", "/stop-all-p2pListen", "StopAllP2PListen", 7, kAdmin},
    {"GET", "/get-p2pMapping", "GetP2PMapping", 7, kAdmin},
    // Dynamic DNS.
    {"GET", "/get-dns-status", "GetDnsStatus", 8, kAdmin},
    // Administrators only: the global dynamic DNS switch.
    {"POST", "/update-dns-status", "UpdateDnsStatus", 8, kAdmin},
    {"POST", "/stop-dns-status", "StopDnsStatus", 8, kAdmin},
    {"GET", "/aliDns", "AliDns", 8, kAdmin},
    {"POST", "/add-aliDns", "AddAliDns", 8, kAdmin},
    {"POST", "/update-aliDns", "UpdateAliDns", 8, kAdmin},
    {"POST", "/delete-aliDns", "DeleteAliDns", 8, kAdmin},
    {"POST", "/inactivate-aliDns", "InactivateAliDns", 8, kAdmin},
    {"POST", "/update-aliKey", "UpdateAliKey", 8, kAdmin},
    {"GET", "/pubyunDns", "PubyunDns", 8, kAdmin},
    {"POST", "/add-pubyunDns", "AddPubyunDns", 8, kAdmin},
    {"POST", "/update-pubyunDns", "UpdatePubyunDns", 8, kAdmin},
    {"POST", "/delete-pubyunDns", "DeletePubyunDns", 8, kAdmin},
    {"POST", "/update-pubyunKey", "UpdatePubyunKey", 8, kAdmin},
    {"GET", "/nameyunDns", "NameyunDns", 8, kAdmin},
    {"POST", "/add-nameyunDns", "AddNameyunDns", 8, kAdmin},
    {"POST", "/update-nameyunDns", "UpdateNameyunDns", 8, kAdmin},
    {"POST", "/delete-nameyunDns", "DeleteNameyunDns", 8, kAdmin},
    {"POST", "/update-nameyunKey", "UpdateNameyunKey", 8, kAdmin},
    {"GET", "/tencentcloudDns", "TencentcloudDns", 8, kAdmin},
    {"POST", "/add-tencentcloudDns", "AddTencentcloudDns", 8, kAdmin},
    {"POST", "/update-tencentcloudDns", "UpdateTencentcloudDns", 8, kAdmin},
    {"POST", "/delete-tencentcloudDns", "DeleteTencentcloudDns", 8, kAdmin},
    {"POST", "/update-tencentcloudKey", "UpdateTencentcloudKey", 8, kAdmin},
    {"GET", "/cloudflareDns", "CloudflareDns", 8, kAdmin},
    // Administrators only: DNS records, as at the other providers.
    {"POST", "/add-cloudflareDns", "AddCloudflareDns", 8, kAdmin},
    // Administrators only: DNS records, as at the other providers.
    {"POST", "/update-cloudflareDns", "UpdateCloudflareDns", 8, kAdmin},
    // Administrators only: DNS records, as at the other providers.
    {"POST", "/delete-cloudflareDns", "DeleteCloudflareDns", 8, kAdmin},
    {"POST", "/update-cloudflareKey", "UpdateCloudflareKey", 8, kAdmin},
    // File sync and network drives.
    {"GET", "/file-sync", "FileSync", 9, kAdmin},
    {"POST", "/start-file-sync", "StartFileSyncService", 9, kAdmin},
    {"POST", "/stop-file-sync", "StopFileSyncService", 9, kAdmin},
    {"POST", "/add-file-sync-task", "AddFileSyncTask", 9, kAdmin},
    {"POST", "/update-file-sync-task", "UpdateFileSyncTask", 9, kAdmin},
    {"DELETE", "/delete-file-sync-task", "DeleteFileSyncTask", 9, kAdmin},
    {"POST", "/start-global-file-sync", "StartGlobalFileSync", 9, kAdmin},
    {"POST", "/stop-global-file-sync", "StopGlobalFileSync", 9, kAdmin},
    {"POST", "/start-wifi-file-sync", "StartWiFiFileSync", 9, kAdmin},
    {"POST", "/stop-wifi-file-sync", "StopWiFiFileSync", 9, kAdmin},
    {"POST", "/get-filesync-token", "GetFileSyncToken", 9},
    {"POST", "/file-stat", "FileStat", 9},
    {"POST", "/read-dir", "ReadDir", 9},
    {"POST", "/remove-all", "RemoveAll", 9},
    {"POST", "/mkdir-all", "MkdirAll", 9},
    {"POST", "/upload-http-file", "UploadPost", 9},
};

constexpr RouteEntry kGlobalApi[] = {
    {"GET", "/api/qv/v1/get-softwareInfo", "GetSoftwareInfo", 2},
    {"GET", "/api/qv/v1/get-homeInfo", "GetHomeInfo", 2, kAdmin, "QVHomeGet", kApiForm},
    {"GET", "/api/qv/v1/get-settingInfo", "GetSettingInfo", 2, kAdmin, "SettingGet", kApiForm},
    {"POST", "/api/qv/v1/update-web-config", "UpdateWebConfig", 2, kAdmin},
    {"POST", "/api/qv/v1/start-loAuthLogin", "StartLoAuthLogin", 2, kAdmin},
    {"POST", "/api/qv/v1/stop-loAuthLogin", "StopLoAuthLogin", 2, kAdmin},
    {"POST", "/api/qv/v1/update-tmpStorage", "UpdateTmpStorage", 2, kAdmin},
    {"POST", "/api/qv/v1/update-securePath", "UpdateSecurePath", 2, kAdmin},
    {"GET", "/api/qv/v1/download-cfg-config-file", "DownloadCfgConfigFile", 2, kAdmin},
    {"POST", "/api/qv/v1/upload-cfg-config-file", "UploadCfgConfigFile", 2, kAdmin},
    {"POST", "/api/qv/v1/set-cfg-config-attr", "SetCfgConfigAttr", 2, kAdmin},
    {"POST", "/api/qv/v1/update-login-page", "UpdateLoginPage", 2, kAdmin},
    {"POST", "/api/qv/v1/update-logConfig", "UpdateLogConfig", 2, kAdmin},
    {"GET", "/api/qv/v1/restart-proccess", "RestartProcess", 2, kAdmin},
    {"POST", "/api/qv/v1/set-productName", "SetProductName", 2, kAdmin},
    {"GET", "/api/qv/v1/get-loginSysInfo", "GetLoginSysInfo", 2},
};

constexpr RouteEntry kServerMappingApi[] = {
    {"GET", "/api/qv/v1/transfer-server", "TransferServer", 5, kAdmin},
    {"POST", "/api/qv/v1/select-server", "SelectServer", 5, kAdmin},
    // Administrators only: undoes the relay choice of select-server.
    {"POST", "/api/qv/v1/unselect-server", "UnSelectServer", 5, kAdmin},
    // Administrators only: undoes the relay choice of select-server.
    {"POST", "/api/qv/v1/forceCancelSelect-server", "ForceCancelSelectServer", 5, kAdmin},
    {"POST", "/api/qv/v1/start-qvs", "QVSStart", 5, kAdmin},
    {"POST", "/api/qv/v1/stop-qvs", "QVSStop", 5, kAdmin},
    // Administrators only: the local mapping server's settings.
    {"POST", "/api/qv/v1/update-local-server", "UpdateLocalServer", 5, kAdmin},
    {"GET", "/api/qv/v1/mapping-list", "MappingList", 5, kAdmin, "MappingGet", kApiForm},
    {"POST", "/api/qv/v1/mapping", "MappingPost", 5, kAdmin},
    {"POST", "/api/qv/v1/update-mapping", "MappingUpdate", 5, kAdmin},
    {"DELETE", "/api/qv/v1/mapping", "MappingDelete", 5, kAdmin},
    {"POST", "/api/qv/v1/restart-mapping", "MappingRestartPost", 5, kAdmin},
    {"POST", "/api/qv/v1/stop-mapping", "MappingStopPost", 5, kAdmin},
    {"POST", "/api/qv/v1/update-brServer", "UpdateBrUpdate", 5, kAdmin},
    {"POST", "/api/qv/v1/close-brServer", "CloseBrServer", 5, kAdmin},
    {"POST", "/api/qv/v1/open-brServer", "OpenBrServer", 5, kAdmin},
    {"POST", "/api/qv/v1/update-brServerService", "UpdateBrServerService", 5, kAdmin},
    {"POST", "/api/qv/v1/update-defaultBrServer", "UpdateDefaultBrServer", 5, kAdmin},
    {"POST", "/api/qv/v1/stop-brServerService", "StopBrServerService", 5, kAdmin},
    {"POST", "/api/qv/v1/open-brServerService", "OpenBrServer", 5, kAdmin},
};

constexpr RouteEntry kUserMgmtApi[] = {
    {"GET", "/api/qv/v1/get-currentUser", "GetCurrentUser", 2},
    {"GET", "/api/qv/v1/list-userInfo", "ListUserInfo", 2, kNoRule, "UserList", kApiForm},
    {"POST", "/api/qv/v1/upload", "FileuploaFilePost", 3},
    {"POST", "/api/qv/v1/upload-folder", "FileuploaFolderPost", 3},
    {"POST", "/api/qv/v1/login", "LoginPost", 2},
    {"POST", "/api/qv/v1/logout", "ExitApiGet", 2},
    {"POST", "/api/qv/v1/update-superUser", "UpdateSuperAdminUser", 2, kAdmin},
    {"POST", "/api/qv/v1/add-userInfo", "AddUserInfo", 2, kAdmin},
    {"POST", "/api/qv/v1/update-userInfo", "UpdateUserInfo", 2},
    {"DELETE", "/api/qv/v1/delete-userInfo", "DeleteUserInfo", 2, kAdmin},
    {"POST", "/api/qv/v1/enable-userInfo", "EnableUserInfo", 2},
    {"POST", "/api/qv/v1/disable-userInfo", "DisableUserInfo", 2},
};

constexpr RouteEntry kFileMgmtApi[] = {
    {"GET", "/api/qv/v1/download-file", "DownloadFile", 3, kNoRule, "DownloadFileGet", kApiForm},
    {"GET", "/api/qv/v1/download-folder", "DownloadFolderGet", 3},
    {"GET", "/api/qv/v1/download-local-folder/*t", "DownloadLocalFolder", 3},
    // Administrators only: the service's own log files.
    {"GET", "/api/qv/v1/download-log-file", "DownloadLogFile", 3, kAdmin},
    {"GET", "/api/qv/v1/open-file/*p", "OpenFile", 3, kNoRule, "OpenFileGet", kApiForm},
    {"GET", "/api/qv/v1/get-dirList", "GetDirList", 3, kNoRule, "FileManagementGet",
     kApiFormFolderPicker},
    {"GET", "/api/qv/v1/get-fileList", "GetFileList", 3, kNoRule, "FileManagementGet",
     kApiFormSort0},
    {"GET", "/api/qv/v1/find-files", "FindFilesManagement", 3, kNoRule, "ShowFindFilesManagement",
     kApiFormSort0},
    {"POST", "/api/qv/v1/create-file", "CreateFile", 3},
    {"POST", "/api/qv/v1/create-folder", "CreateFolder", 3},
    {"DELETE", "/api/qv/v1/delete", "DeleteObject", 3},
    {"POST", "/api/qv/v1/rename", "RenameObject", 3},
    {"POST", "/api/qv/v1/move", "MoveObject", 3},
    {"POST", "/api/qv/v1/copy", "CopyObject", 3},
    {"GET", "/api/qv/v1/get-collect", "GetCollectList", 3, kNoRule, "GetCollectFile", kApiForm},
    {"POST", "/api/qv/v1/add-collect", "AddCollectFile", 3},
    {"POST", "/api/qv/v1/delete-collect", "DeleteCollectFile", 3},
    {"GET", "/api/qv/v1/get-shareLink", "GetShareLinkList", 3, kNoRule, "GetShareLink", kApiForm},
    {"POST", "/api/qv/v1/add-shareLink", "AddShareLink", 3},
    {"POST", "/api/qv/v1/auth-shareLink", "AuthShareLink", 3},
    {"POST", "/api/qv/v1/update-shareLink", "UpdateShareLink", 3},
    {"POST", "/api/qv/v1/delete-shareLink", "DeleteShareLink", 3},
    {"POST", "/api/qv/v1/update-shareLinkUrl", "UpdateShareLinkUrl", 3, kAdmin},
    {"POST", "/api/qv/v1/start-shareLink", "StartShareLink", 3},
    {"POST", "/api/qv/v1/stop-shareLink", "StopShareLink", 3},
    {"POST", "/api/qv/v1/start-localFile", "StartLocalFileService", 3, kAdmin},
    {"POST", "/api/qv/v1/stop-localFile", "StopLocalFileService", 3, kAdmin},
    {"POST", "/api/qv/v1/start-qvdav", "StartQVdavService", 4, kAdmin},
    {"POST", "/api/qv/v1/stop-qvdav", "StopQVdavService", 4, kAdmin},
    {"GET", "/api/qv/v1/list-fileMgmtUser", "ListFileMgmtInfo", 3},
    {"POST", "/api/qv/v1/update-fileMgmtUser", "UpdateUserFileMgmt", 3, kAdmin},
    {"POST", "/api/qv/v1/stop-fileMgmtUser", "StopUserFileMgmt", 3, kAdmin},
    // Administrators only: the global file switch, as start-localFile.
    {"POST", "/api/qv/v1/start-fileService", "StartFileService", 3, kAdmin},
    // Administrators only: the global file switch, as stop-localFile.
    {"POST", "/api/qv/v1/stop-fileService", "StopFileService", 3, kAdmin},
    // Administrators only: office settings of the settings page.
    {"POST", "/api/qv/v1/update-fileSetting", "UpdateFileSetting", 3, kAdmin},
    // Administrators only: office settings of the settings page.
    {"POST", "/api/qv/v1/update-officeAttr", "UpdateOfficeAttr", 3, kAdmin},
};

constexpr RouteEntry kMountApi[] = {
    {"GET", "/api/qv/v1/get-webdav-client", "GetWebdavClient", 9, kAdmin},
    {"POST", "/api/qv/v1/add-webdav-client", "AddWebdavClient", 9, kAdmin},
    {"POST", "/api/qv/v1/update-webdav-client", "UpdateWebdavClient", 9, kAdmin},
    {"DELETE", "/api/qv/v1/delete-webdav-client", "DeleteWebdavClient", 9, kAdmin},
    {"POST", "/api/qv/v1/start-webdav-client", "StartWebdavClient", 9, kAdmin},
    {"POST", "/api/qv/v1/stop-webdav-client", "StopWebdavClient", 9, kAdmin},
};

constexpr RouteEntry kProxyApi[] = {
    {"GET", "/api/qv/v1/get-proxy", "ProxyGetList", 7, kAdmin, "ProxyGet", kApiForm},
    {"POST", "/api/qv/v1/start-proxy", "ProxyStart", 7, kAdmin},
    {"POST", "/api/qv/v1/stop-proxy", "ProxyStop", 7, kAdmin},
    {"POST", "/api/qv/v1/update-proxy", "ProxyUpdate", 7, kAdmin},
    {"GET", "/api/qv/v1/get-socks5", "Socks5GetList", 7, kAdmin, "Socks5Get", kApiForm},
    {"POST", "/api/qv/v1/start-socks5", "Socks5Update", 7, kAdmin},
    {"POST", "/api/qv/v1/stop-socks5", "Socks5Stop", 7, kAdmin},
    {"POST", "/api/qv/v1/update-socks5", "Socks5Update", 7, kAdmin},
};

constexpr RouteEntry kDdnsApi[] = {
    {"GET", "/api/qv/v1/get-dns-status", "GetDnsStatusList", 8, kAdmin, "GetDnsStatus", kApiForm},
    // Administrators only: the global dynamic DNS switch.
    {"POST", "/api/qv/v1/update-dns-status", "UpdateDnsStatus", 8, kAdmin},
    {"POST", "/api/qv/v1/stop-dns-status", "StopDnsStatus", 8, kAdmin},
    {"GET", "/api/qv/v1/aliDns", "AliDnsList", 8, kAdmin, "AliDns", kApiForm},
    {"POST", "/api/qv/v1/add-aliDns", "AddAliDns", 8, kAdmin},
    {"POST", "/api/qv/v1/update-aliDns", "UpdateAliDns", 8, kAdmin},
    {"POST", "/api/qv/v1/delete-aliDns", "DeleteAliDns", 8, kAdmin},
    {"POST", "/api/qv/v1/inactivate-aliDns", "InactivateAliDns", 8, kAdmin},
    {"POST", "/api/qv/v1/update-aliKey", "UpdateAliKey", 8, kAdmin},
    {"GET", "/api/qv/v1/pubyunDns", "PubyunDnsList", 8, kAdmin, "PubyunDns", kApiForm},
    {"POST", "/api/qv/v1/add-pubyunDns", "AddPubyunDns", 8, kAdmin},
    {"POST", "/api/qv/v1/update-pubyunDns", "UpdatePubyunDns", 8, kAdmin},
    {"POST", "/api/qv/v1/delete-pubyunDns", "DeletePubyunDns", 8, kAdmin},
    {"POST", "/api/qv/v1/update-pubyunKey", "UpdatePubyunKey", 8, kAdmin},
    {"GET", "/api/qv/v1/nameyunDns", "NameyunDnsList", 8, kAdmin, "NameyunDns", kApiForm},
    {"POST", "/api/qv/v1/add-nameyunDns", "AddNameyunDns", 8, kAdmin},
    {"POST", "/api/qv/v1/update-nameyunDns", "UpdateNameyunDns", 8, kAdmin},
    {"POST", "/api/qv/v1/delete-nameyunDns", "DeleteNameyunDns", 8, kAdmin},
    {"POST", "/api/qv/v1/update-nameyunKey", "UpdateNameyunKey", 8, kAdmin},
    {"GET", "/api/qv/v1/tencentcloudDns", "TencentcloudDnsList", 8, kAdmin, "TencentcloudDns",
     kApiForm},
    {"POST", "/api/qv/v1/add-tencentcloudDns", "AddTencentcloudDns", 8, kAdmin},
    {"POST", "/api/qv/v1/update-tencentcloudDns", "UpdateTencentcloudDns", 8, kAdmin},
    {"POST", "/api/qv/v1/delete-tencentcloudDns", "DeleteTencentcloudDns", 8, kAdmin},
    {"POST", "/api/qv/v1/update-tencentcloudKey", "UpdateTencentcloudKey", 8, kAdmin},
    {"GET", "/api/qv/v1/cloudflareDns", "CloudflareDnsList", 8, kAdmin, "CloudflareDns", kApiForm},
    // Administrators only: DNS records, as at the other providers.
    {"POST", "/api/qv/v1/add-cloudflareDns", "AddCloudflareDns", 8, kAdmin},
    // Administrators only: DNS records, as at the other providers.
    {"POST", "/api/qv/v1/update-cloudflareDns", "UpdateCloudflareDns", 8, kAdmin},
    // Administrators only: DNS records, as at the other providers.
    {"POST", "/api/qv/v1/delete-cloudflareDns", "DeleteCloudflareDns", 8, kAdmin},
    {"POST", "/api/qv/v1/update-cloudflareKey", "UpdateCloudflareKey", 8, kAdmin},
};

constexpr RouteEntry kFileSyncApi[] = {
    {"GET", "/api/qv/v1/file-sync", "FileSyncList", 9, kAdmin, "FileSync", kApiForm},
    {"POST", "/api/qv/v1/start-file-sync", "StartFileSyncService", 9, kAdmin},
    {"POST", "/api/qv/v1/stop-file-sync", "StopFileSyncService", 9, kAdmin},
    {"POST", "/api/qv/v1/add-file-sync-task", "AddFileSyncTask", 9, kAdmin},
    {"POST", "/api/qv/v1/update-file-sync-task", "UpdateFileSyncTask", 9, kAdmin},
    {"DELETE", "/api/qv/v1/delete-file-sync-task", "DeleteFileSyncTask", 9, kAdmin},
    {"POST", "/api/qv/v1/start-global-file-sync", "StartGlobalFileSync", 9, kAdmin},
    {"POST", "/api/qv/v1/stop-global-file-sync", "StopGlobalFileSync", 9, kAdmin},
    {"POST", "/api/qv/v1/start-wifi-file-sync", "StartWiFiFileSync", 9, kAdmin},
    {"POST", "/api/qv/v1/stop-wifi-file-sync", "StopWiFiFileSync", 9, kAdmin},
};

constexpr RouteEntry kP2pApi[] = {
    {"GET", "/api/qv/v1/get-p2pList", "GetP2PListData", 7, kAdmin, "GetP2PList", kApiForm},
    {"GET", "/api/qv/v1/get-p2pNode", "GetP2PNodeData", 7, kAdmin, "GetP2PNode", kApiForm},
    {"GET", "/api/qv/v1/get-p2pMapping", "GetP2PMappingData", 7, kAdmin, "GetP2PMapping", kApiForm},
    {"GET", "/api/qv/v1/get-p2pConfig", "GetP2PConfig", 7, kAdmin},
    {"POST", "/api/qv/v1/start-p2pServer", "StartP2PServer", 7, kAdmin},
    {"POST", "/api/qv/v1/stop-p2pServer", "StopP2PServer", 7, kAdmin},
    {"POST", "/api/qv/v1/start-p2pClient", "StartP2PClient", 7, kAdmin},
    {"POST", "/api/qv/v1/stop-p2pClient", "StopP2PClient", 7, kAdmin},
    {"POST", "/api/qv/v1/update-p2pClient", "UpdateP2PClient", 7, kAdmin},
    {"POST", "/api/qv/v1/update-p2pClientNum", "UpdateP2PClientNum", 7, kAdmin},
    {"POST", "/api/qv/v1/start-p2pListen", "StartP2PListen", 7, kAdmin},
    {"POST", "/api/qv/v1/stop-p2pListen", "StopP2PListen", 7, kAdmin},
    {"POST", "/api/qv/v1/delete-p2pListen", "DeleteP2PListen", 7, kAdmin},
    {"POST", "/api/qv/v1/update-p2pListen", "UpdateP2PListen", 7, kAdmin},
    {"POST", "/api/qv/v1/restart-all-p2pListen", "RestartAllP2PListen", 7, kAdmin},
    {"POST", "/api/qv/v1/stop-all-p2pListen", "StopAllP2PListen", 7, kAdmin},
    {"POST", "/api/qv/v1/update-portConfig", "UpdatePortConfig", 2, kAdmin},
};

constexpr RouteEntry kTunnelApi[] = {
    {"GET", "/api/qv/v1/tunnel-client", "TunnelClientList", 6, kAdmin, "TunnelClient", kApiForm},
    {"GET", "/api/qv/v1/tunnel-server", "TunnelTemplateList", 6, kAdmin, "TunnelTemplate",
     kApiForm},
    {"POST", "/api/qv/v1/update-tunnel-client", "UpdateTunnelClient", 6, kAdmin},
    {"POST", "/api/qv/v1/stop-tunnel-client", "StopTunnelClient", 6, kAdmin},
    {"POST", "/api/qv/v1/add-tunnel-mapping", "AddTunnelMapping", 6, kAdmin},
    {"POST", "/api/qv/v1/update-tunnel-mapping", "UpdateTunnelMapping", 6, kAdmin},
    {"POST", "/api/qv/v1/stop-tunnel-mapping", "StopTunnelMapping", 6, kAdmin},
    {"POST", "/api/qv/v1/delete-tunnel-mapping", "DeleteTunnelMapping", 6, kAdmin},
    {"POST", "/api/qv/v1/add-tunnel-template", "AddTunnelTemplate", 6, kAdmin},
    {"POST", "/api/qv/v1/update-tunnel-template", "UpdateTunnelTemplate", 6, kAdmin},
    {"POST", "/api/qv/v1/stop-tunnel-template", "StopTunnelTemplate", 6, kAdmin},
    {"POST", "/api/qv/v1/delete-tunnel-template", "DeleteTunnelTemplate", 6, kAdmin},
    {"POST", "/api/qv/v1/update-tunnel-server", "UpdateTunnelServer", 6, kAdmin},
    {"POST", "/api/qv/v1/stop-tunnel-server", "StopTunnelServer", 6, kAdmin},
    {"GET", "/api/qv/v1/local-tunnel-server", "LocalTunnelTemplateList", 6, kAdmin},
    {"POST", "/api/qv/v1/update-local-tunnel-server", "UpdateLocalTunnelServer", 6, kAdmin},
    {"POST", "/api/qv/v1/stop-local-tunnel-server", "StopLocalTunnelServer", 6, kAdmin},
    {"GET", "/api/qv/v1/local-tunnel-client", "LocalTunnelClientList", 6, kAdmin},
    {"POST", "/api/qv/v1/update-local-tunnel-client", "UpdateLocalTunnelClient", 6, kAdmin},
    {"POST", "/api/qv/v1/stop-local-tunnel-client", "StopLocalTunnelClient", 6, kAdmin},
    {"POST", "/api/qv/v1/update-local-tunnel-mapping", "UpdateLocalTunnelMapping", 6, kAdmin},
    {"POST", "/api/qv/v1/stop-local-tunnel-mapping", "StopLocalTunnelMapping", 6, kAdmin},
};

constexpr RouteEntry kReverseProxyApi[] = {
    // Administrators only: forwarding targets, as the rest of the group.
    {"GET", "/api/qv/v1/reverse-proxy", "ReverseProxy", 7, kAdmin},
    {"POST", "/api/qv/v1/add-reverse-proxy", "AddReverseProxy", 7, kAdmin},
    {"POST", "/api/qv/v1/update-reverse-proxy", "UpdateReverseProxy", 7, kAdmin},
    {"POST", "/api/qv/v1/start-reverse-proxy", "StartReverseProxy", 7, kAdmin},
    {"POST", "/api/qv/v1/stop-reverse-proxy", "StopReverseProxy", 7, kAdmin},
    {"POST", "/api/qv/v1/delete-reverse-proxy", "DeleteReverseProxy", 7, kAdmin},
};

template <std::size_t... N>
constexpr auto Concat(const RouteEntry (&... parts)[N]) {
    std::array<RouteEntry, (N + ...)> all{};
    std::size_t at = 0;
    ((std::ranges::copy(parts, all.begin() + at), at += N), ...);
    return all;
}

constexpr auto kApi =
    Concat(kGlobalApi, kServerMappingApi, kUserMgmtApi, kFileMgmtApi, kMountApi, kProxyApi,
           kDdnsApi, kFileSyncApi, kP2pApi, kTunnelApi, kReverseProxyApi);

constexpr ApiGroup kApiGroups[] = {
    {"globalAPI", kGlobalApi},
    {"serverMappingAPI", kServerMappingApi},
    {"userMgmtAPI", kUserMgmtApi},
    {"fileMgmtAPI", kFileMgmtApi},
    {"mountAPI", kMountApi},
    {"proxyAPI", kProxyApi},
    {"ddnsAPI", kDdnsApi},
    {"fileSyncAPI", kFileSyncApi},
    {"p2pAPI", kP2pApi},
    {"tunnelAPI", kTunnelApi},
    {"reverseProxyAPI", kReverseProxyApi},
};

// The WebDAV server's own methods (GETSPACE, PATCHSTAT) and PATCH sit among the standard
// ones; any other method on these paths falls through to the engine's fallback.
constexpr std::string_view kDavMethods[] = {
    "GET",   "PROPFIND",  "OPTIONS", "GETSPACE", "HEAD", "POST", "DELETE", "PUT",
    "PATCH", "PATCHSTAT", "MKCOL",   "COPY",     "MOVE", "LOCK", "UNLOCK", "PROPPATCH"};

constexpr auto kDav = [] {
    constexpr std::size_t n = std::size(kDavMethods);
    std::array<RouteEntry, 1 + 2 * n> routes{};
    routes[0] = {"OPTIONS", "/", "WebdavProcess", 2};
    for (std::size_t i = 0; i < n; ++i) {
        routes[1 + i] = {kDavMethods[i], "/qvdav", "WebdavProcess", 2};
        routes[1 + n + i] = {kDavMethods[i], "/qvdav/*path", "WebdavProcess", 2};
    }
    return routes;
}();

// Two routes on one method and path would make the binding order matter.
constexpr bool Distinct(std::span<const RouteEntry> table) {
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = i + 1; j < table.size(); ++j)
            if (table[i].method == table[j].method && table[i].path == table[j].path) return false;
    return true;
}

constexpr std::string_view kStateChangingGets[] = {
    "/restart-proccess", "/api/qv/v1/restart-proccess", "/get-qvhubFile",
    "/unzip-qvhubFile",  "/upgrade-qvhubFile",          "/upgrade",
    "/check-version",    "/download-config-file",
};

constexpr bool IsGetRow(std::string_view path) {
    for (const auto& r : kPages)
        if (r.method == "GET" && r.path == path) return true;
    for (const auto& r : kApi)
        if (r.method == "GET" && r.path == path) return true;
    return false;
}

constexpr bool AllGetRows() {
    for (auto p : kStateChangingGets)
        if (!IsGetRow(p)) return false;
    return true;
}

static_assert(std::size(kPages) == 223);
static_assert(AllGetRows());
static_assert(kApi.size() == 182);
static_assert(kDav.size() == 33);
static_assert(Distinct(kPages) && Distinct(kApi) && Distinct(kDav));

}  // namespace

std::span<const RouteEntry> PageRoutes() {
    return kPages;
}
std::span<const ApiGroup> ApiGroups() {
    return kApiGroups;
}
std::span<const RouteEntry> ApiRoutes() {
    return kApi;
}
std::span<const RouteEntry> DavRoutes() {
    return kDav;
}
std::span<const std::string_view> StateChangingGets() {
    return kStateChangingGets;
}

}  // namespace qvhub::web
