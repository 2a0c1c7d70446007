#pragma once

// The settings record: one struct per section. The same record is the configuration
// file (as JSON), the settings database (one table per section type) and the live
// settings in memory. Keys, order, storage roles and built-in defaults of every field
// are listed once, in settings_schema.h.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvhub::core {

// A list that knows whether it was ever filled: one that never was is written as null,
// one that was filled and emptied again as []. Both read back as empty.
template <class T>
class List : public std::vector<T> {
    using Base = std::vector<T>;

  public:
    List() = default;
    List(std::initializer_list<T> items) : Base(items), filled_(true) {}

    bool IsNull() const { return this->empty() && !filled_; }
    void SetNull() {
        Base::clear();
        filled_ = false;
    }
    void MarkFilled() { filled_ = true; }

    void push_back(const T& v) {
        filled_ = true;
        Base::push_back(v);
    }
    void push_back(T&& v) {
        filled_ = true;
        Base::push_back(std::move(v));
    }
    template <class... A>
    T& emplace_back(A&&... args) {
        filled_ = true;
        return Base::emplace_back(std::forward<A>(args)...);
    }
    void clear() {
        filled_ = true;
        Base::clear();
    }
    void resize(std::size_t n) {
        filled_ = true;
        Base::resize(n);
    }

    bool operator==(const List& o) const {
        return static_cast<const Base&>(*this) == static_cast<const Base&>(o) &&
               IsNull() == o.IsNull();
    }

  private:
    bool filled_ = false;
};

// A map of text keys, written in ascending key order; null until it is created.
template <class T>
class Map : public std::map<std::string, T> {
    using Base = std::map<std::string, T>;

  public:
    Map() = default;

    bool IsNull() const { return this->empty() && !present_; }
    void SetNull() {
        Base::clear();
        present_ = false;
    }
    void MakePresent() { present_ = true; }

    T& operator[](const std::string& key) {
        present_ = true;
        return Base::operator[](key);
    }
    template <class V>
    auto insert_or_assign(const std::string& key, V&& v) {
        present_ = true;
        return Base::insert_or_assign(key, std::forward<V>(v));
    }
    template <class... A>
    auto try_emplace(const std::string& key, A&&... args) {
        present_ = true;
        return Base::try_emplace(key, std::forward<A>(args)...);
    }
    void clear() {
        present_ = true;
        Base::clear();
    }

    bool operator==(const Map& o) const {
        return static_cast<const Base&>(*this) == static_cast<const Base&>(o) &&
               IsNull() == o.IsNull();
    }

  private:
    bool present_ = false;
};

// A lock member of a stored record: written as {} and ignored on reading. The owning
// subsystem keeps its real lock beside its own state.
struct LockMember {
    bool operator==(const LockMember&) const = default;
};

// A client handle of a running sync task; never stored, written as null.
struct NullHandle {
    bool operator==(const NullHandle&) const = default;
};

struct BackgroundT {
    std::string Name;
    std::string BgPic;
    std::string BgColor;
    std::string WidthModel;
    std::string HeightModel;
    std::string BackColor;
    bool operator==(const BackgroundT&) const = default;
};

struct BasicData {
    std::int32_t Index = 0;
    std::string Username;
    std::int64_t MaxFailedNum = 0;
    std::int64_t MaxLockTime = 0;
    bool LoAuthLogin = false;
    std::int64_t WebPort = 0;
    bool WebSwitch = false;
    std::int64_t HttpsWebPort = 0;
    bool HttpsWebSwitch = false;
    std::string WebProtocol;
    std::string DCIpAddr;
    std::string DCPort;
    std::string DCToken;
    bool FileSwitch = false;
    bool WebdavSwitch = false;
    bool RecycleFlag = false;
    bool OnlineEdit = false;
    std::string OfficeAccessIP;
    std::string OfficeUrl;
    std::string OfficeWrite;
    std::string OfficeRead;
    std::string ShareLinkUrl;
    std::int32_t MaxSearchNum = 0;
    std::int32_t MaxP2PClientNum = 0;
    std::string TmpStorage;
    std::int64_t TmpStorageTime = 0;
    BackgroundT Background;
    bool NoHomeFlag = false;
    std::string SecurePath;
    bool WiFiFileSyncFlag = false;
    bool LockConfigFile = false;
    std::string LoginPage;
    bool StartMinimized = false;
    bool AutoStart = false;
    bool operator==(const BasicData&) const = default;
};

struct DirentPermisson {
    std::string Dir;
    std::string FileName;
    bool ReadOnly = false;
    bool NoDelete = false;
    std::string Ssize;
    bool operator==(const DirentPermisson&) const = default;
};

struct DirAttrItem {
    std::string DirContent;
    std::string ReadOnlyStr;
    std::string NoDeleteStr;
    bool operator==(const DirAttrItem&) const = default;
};

struct UserInfo {
    std::int32_t Index = 0;
    std::string Username;
    std::string Password;
    std::string Nickname;
    std::string Email;
    std::string Telephone;
    std::int64_t FailedNum = 0;
    std::int64_t LockTime = 0;
    std::int64_t CntLoopFailed = 0;
    std::string SyncFileToken;
    bool IsSuperAdmin = false;
    bool IsAdmin = false;
    bool Status = false;
    std::int64_t CreateTime = 0;
    std::int64_t LoginTime = 0;
    std::string Remark;
    std::string RoleStatus;
    bool WebdavSwitch = false;
    List<DirentPermisson> Webdav;
    List<DirentPermisson> LocalDir;
    std::string WebdavDir;
    bool ReadOnly = false;
    bool WebdavNoDeleteAtr = false;
    std::string WebdavPath;
    bool LocalFileSwitch = false;
    std::string LocalFileDir;
    std::string LocalFilePath;
    bool LocalFileReadOnly = false;
    bool LocalFileNoDeleteAtr = false;
    std::string Ssize;
    bool operator==(const UserInfo&) const = default;
};

struct LogData {
    std::int32_t Index = 0;
    std::string Output;
    std::string Level;
    std::int64_t Day = 0;
    std::int64_t UserLogDay = 0;
    bool operator==(const LogData&) const = default;
};

struct ModuleUnload {
    std::int32_t Index = 0;
    bool PortMapping = false;
    bool P2PMapping = false;
    bool Webdav = false;
    bool LocalFile = false;
    bool Proxy = false;
    bool FileSync = false;
    bool DNSService = false;
    bool operator==(const ModuleUnload&) const = default;
};

struct ProHeader {
    std::int32_t Index = 0;
    std::string ProductName;
    bool operator==(const ProHeader&) const = default;
};

struct ServerConfig {
    std::int32_t Index = 0;
    std::int64_t MaxConnect = 0;
    std::int64_t FirstAutoPort = 0;
    std::string ValidPort;
    bool operator==(const ServerConfig&) const = default;
};

struct LocalServer {
    std::int32_t Index = 0;
    std::string Name;
    std::string IP;
    std::int64_t Port = 0;
    std::string Token;
    bool Switch = false;
    std::string Global;
    std::string Status;
    std::int32_t MaxConnectNum = 0;
    std::string Remark;
    std::string SecondToken;
    bool operator==(const LocalServer&) const = default;
};

struct SelectServer {
    std::int32_t Index = 0;
    std::string Name;
    std::string IP;
    std::int64_t Port = 0;
    std::int64_t TunnelServerPort = 0;
    std::int64_t P2PServerPort = 0;
    std::string Token;
    std::string SecondToken;
    bool IsClose = false;
    bool operator==(const SelectServer&) const = default;
};

struct MappingData {
    std::int32_t Index = 0;
    std::string Name;
    std::string Protocol;
    std::string TargetIP;
    std::int64_t TargetPort = 0;
    std::int64_t MappingPort = 0;
    bool StartStatus = false;
    std::string Result;
    bool operator==(const MappingData&) const = default;
};

struct OfficialInfo {
    std::int32_t Index = 0;
    std::string Name;
    std::string IpAddr;
    bool operator==(const OfficialInfo&) const = default;
};

struct BrServerConfig {
    std::int32_t Index = 0;
    std::string Token;
    std::int64_t Port = 0;
    bool Status = false;
    bool operator==(const BrServerConfig&) const = default;
};

struct TunnelMappingPort {
    std::uint16_t ID = 0;
    std::string Name;
    std::uint8_t Protocol = 0;
    std::string TargetIP;
    std::uint16_t TargetPort = 0;
    std::uint16_t MappingPort = 0;
    std::uint16_t RealPort = 0;
    bool Switch = false;
    std::string Status;
    bool operator==(const TunnelMappingPort&) const = default;
};

struct TemplateConfig {
    std::string Remark;
    std::string Token;
    std::uint32_t UploadSpeed = 0;
    std::uint32_t DownloadSpeed = 0;
    std::uint64_t UsedSize = 0;
    std::uint64_t TotalSize = 0;
    std::int64_t ValidTime = 0;
    std::uint16_t MappingNum = 0;
    std::uint16_t ConnectNum = 0;
    std::uint16_t TotalConnectNum = 0;
    std::string PortScope;
    bool Switch = false;
    bool operator==(const TemplateConfig&) const = default;
};

struct TunnelClient {
    std::int32_t Index = 0;
    bool Switch = false;
    std::string Token;
    std::string Status;
    std::uint16_t CurrID = 0;
    List<core::TunnelMappingPort> TunnelMappingPort;
    bool operator==(const TunnelClient&) const = default;
};

struct TunnelServer {
    std::int32_t Index = 0;
    std::uint16_t ListenPort = 0;
    bool Switch = false;
    std::string Status;
    Map<core::TemplateConfig> TemplateConfig;
    bool operator==(const TunnelServer&) const = default;
};

struct LocalTunnelClient {
    std::int32_t Index = 0;
    bool Switch = false;
    std::string Token;
    std::string ControlToken;
    std::string BindUsername;
    std::string Status;
    std::uint16_t CurrID = 0;
    std::string OfficialAddr;
    std::uint16_t OfficialPort = 0;
    List<core::TunnelMappingPort> TunnelMappingPort;
    bool operator==(const LocalTunnelClient&) const = default;
};

struct LocalTunnelServer {
    std::int32_t Index = 0;
    std::uint16_t ListenPort = 0;
    bool Switch = false;
    std::string Status;
    Map<core::TemplateConfig> TemplateConfig;
    bool operator==(const LocalTunnelServer&) const = default;
};

// The HTTP(S) forward proxy and the SOCKS5 server share one shape.
struct ProxyData {
    std::int32_t Index = 0;
    std::string IP;
    std::int64_t Port = 0;
    std::string Username;
    std::string Password;
    bool Switch = false;
    std::string Status;
    bool operator==(const ProxyData&) const = default;
};

struct Socks5Data {
    std::int32_t Index = 0;
    std::string IP;
    std::int64_t Port = 0;
    std::string Username;
    std::string Password;
    bool Switch = false;
    std::string Status;
    bool operator==(const Socks5Data&) const = default;
};

struct P2PMappingPort {
    std::string Name;
    std::uint16_t ListenPort = 0;
    std::string ConnectIP;
    std::uint16_t ConnectPort = 0;
    std::uint8_t Role = 0;
    std::uint8_t Protocol = 0;
    bool Status = false;
    std::string Result;
    bool operator==(const P2PMappingPort&) const = default;
};

struct P2PClient {
    std::int32_t Index = 0;
    std::string Name;
    std::string ServerAddr;
    std::string Token;
    std::string DefaultToken;
    bool ClientStatus = false;
    bool BrFlag = false;
    std::string Result;
    LockMember ListenConnLock;
    List<core::P2PMappingPort> P2PMappingPort;
    std::uint16_t ExportPort = 0;
    std::uint16_t ImportPort = 0;
    bool operator==(const P2PClient&) const = default;
};

struct P2PServer {
    std::int32_t Index = 0;
    std::uint16_t ServerListenPort = 0;
    bool ServerStatus = false;
    bool CloseTransfer = false;
    std::string Status;
    bool operator==(const P2PServer&) const = default;
};

struct ReverseProxyPort {
    std::uint16_t ID = 0;
    std::string Name;
    std::string Protocol;
    std::string TargetIP;
    std::uint16_t TargetPort = 0;
    std::uint16_t MappingPort = 0;
    std::uint16_t RealPort = 0;
    bool Switch = false;
    std::string Status;
    bool operator==(const ReverseProxyPort&) const = default;
};

struct ReverseProxy {
    std::int32_t Index = 0;
    bool Switch = false;
    std::string Status;
    List<core::ReverseProxyPort> ReverseProxyPort;
    bool operator==(const ReverseProxy&) const = default;
};

struct DNSMapping {
    std::string Name;
    std::string RR;
    std::string Line;
    std::string Type;
    std::string Lang;
    std::string Value;
    std::string DomainName;
    std::uint16_t Priority = 0;
    std::uint16_t TTL = 0;
    std::string UserClientIp;
    std::string RecordId;
    bool Flag = false;
    bool Switch = false;
    std::string Status;
    bool operator==(const DNSMapping&) const = default;
};

struct PubyunMap {
    std::string Name;
    std::string Type;
    std::string Value;
    std::string DomainName;
    bool Flag = false;
    bool UpdateFlag = false;
    bool Switch = false;
    std::string Status;
    bool operator==(const PubyunMap&) const = default;
};

// NameYun, DNSPod and Cloudflare mappings share one shape.
struct ProviderMap {
    std::string Name;
    std::string RR;
    std::string Type;
    std::string Value;
    std::string DomainName;
    bool Flag = false;
    bool UpdateFlag = false;
    bool Switch = false;
    std::string Status;
    bool operator==(const ProviderMap&) const = default;
};
using NameYunMap = ProviderMap;
using TencentcloudMap = ProviderMap;
using CloudflareMap = ProviderMap;

struct AliyunDNS {
    std::string KeyID;
    std::string KeySecret;
    std::int32_t RefreshTime = 0;
    List<core::DNSMapping> DNSMapping;
    bool operator==(const AliyunDNS&) const = default;
};

struct PubyunDNS {
    std::string KeyID;
    std::string KeySecret;
    std::int32_t RefreshTime = 0;
    List<core::PubyunMap> PubyunMap;
    bool operator==(const PubyunDNS&) const = default;
};

struct NameYunDNS {
    std::string KeyID;
    std::string KeySecret;
    std::int32_t RefreshTime = 0;
    List<core::NameYunMap> NameYunMap;
    bool operator==(const NameYunDNS&) const = default;
};

struct TencentcloudDNS {
    std::string SecretId;
    std::string SecretKey;
    std::int32_t RefreshTime = 0;
    List<core::TencentcloudMap> TencentcloudMap;
    bool operator==(const TencentcloudDNS&) const = default;
};

struct CloudflareDNS {
    std::string KeyID;
    std::string KeySecret;
    std::int32_t RefreshTime = 0;
    List<core::CloudflareMap> CloudflareMap;
    bool operator==(const CloudflareDNS&) const = default;
};

struct DNSConfig {
    std::int32_t Index = 0;
    bool Switch = false;
    std::int32_t CheckIPTime = 0;
    core::AliyunDNS AliyunDNS;
    core::PubyunDNS PubyunDNS;
    core::NameYunDNS NameYunDNS;
    core::TencentcloudDNS TencentcloudDNS;
    core::CloudflareDNS CloudflareDNS;
    bool operator==(const DNSConfig&) const = default;
};

struct DavData {
    std::int32_t Index = 0;
    std::int64_t Port = 0;
    bool Flag = false;
    std::string Protocol;
    std::int64_t Port2 = 0;
    bool Flag2 = false;
    std::string Protocol2;
    bool WebProtocol = false;
    bool operator==(const DavData&) const = default;
};

struct SyncNodeConfig {
    std::string Name;
    std::int32_t Channel = 0;
    std::string LocalPath;
    std::string RemoteAddr;
    std::string RemotePath;
    std::string RemoteUsername;
    std::string RemotePassword;
    bool Switch = false;
    std::string Status;
    std::string Session;
    std::int32_t SucCount = 0;
    std::int32_t ScanTime = 0;
    bool FirstScan = false;
    NullHandle WebdavClient;
    NullHandle HttpClient;
    NullHandle BDClient;
    bool operator==(const SyncNodeConfig&) const = default;
};

struct SyncConfig {
    std::int32_t Index = 0;
    bool Switch = false;
    LockMember SyncMutex;
    Map<SyncNodeConfig> SyncNode;
    bool operator==(const SyncConfig&) const = default;
};

struct WCConfig {
    std::int32_t Index = 0;
    std::string Name;
    std::string MountName;
    std::string MountPoint;
    std::string RemoteAddr;
    std::string RemotePath;
    std::string RemoteUsername;
    std::string RemotePassword;
    std::string MountType;
    std::string MountVender;
    std::string MountMode;
    std::string CacheMode;
    std::string RefreshTime;
    std::string CacheSize;
    std::string CacheTime;
    std::string CachePath;
    bool Switch = false;
    std::string Status;
    bool ForceExit = false;
    std::uint64_t UserVolume = 0;
    std::uint64_t TotalVolume = 0;
    bool operator==(const WCConfig&) const = default;
};

// The whole settings record; member order is the order of the configuration file.
struct TotalAllData {
    core::BasicData BasicData;
    core::LocalServer LocalServer;
    core::SelectServer SelectServer;
    core::LogData LogData;
    core::ProxyData ProxyData;
    core::Socks5Data Socks5Data;
    List<core::MappingData> MappingData;
    List<core::UserInfo> UserInfo;
    core::DavData DavData;
    BrServerConfig BRServer;
    List<core::P2PClient> P2PClient;
    core::P2PServer P2PServer;
    core::ServerConfig ServerConfig;
    core::DNSConfig DNSConfig;
    core::TunnelClient TunnelClient;
    core::TunnelServer TunnelServer;
    core::LocalTunnelClient LocalTunnelClient;
    core::LocalTunnelServer LocalTunnelServer;
    core::ReverseProxy ReverseProxy;
    SyncConfig GSyncConfig;
    core::ProHeader ProHeader;
    List<core::OfficialInfo> OfficialInfo;
    List<core::WCConfig> WCConfig;
    core::ModuleUnload ModuleUnload;
    bool operator==(const TotalAllData&) const = default;
};

// The web part of the configuration file, read without loading the settings.
struct WebData {
    std::int64_t WebPort = 0;
    bool WebSwitch = false;
    std::int64_t HttpsWebPort = 0;
    bool HttpsWebSwitch = false;
};

struct TotalWebData {
    core::WebData WebData;
};

}  // namespace qvhub::core
