#pragma once

// One table per record type: every field with its name, its JSON key (in the order the
// configuration file writes them), its storage role and its built-in default. The JSON
// codec (settings_json.h), the defaults and the settings database all work from these.

#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/settings_record.h"

namespace qvhub::core {

// How the settings database treats a field.
enum class Role : unsigned char {
    None,
    Id,       // the record's id; single-record sections carry id 1
    IdAuto,   // a list element's id, assigned from the table's sequence when 0
    Unique,   // no two elements share the value; looked up through an index
    Indexed,  // looked up through an index, may repeat
};

struct NoDefault {};

template <class C, class M, class D = NoDefault>
struct FieldDef {
    using Class = C;
    using Member = M;
    static constexpr bool kHasDefault = !std::is_same_v<D, NoDefault>;

    std::string_view name;  // the field's own name, used by look-ups ("Username")
    std::string_view key;   // the JSON key ("username")
    M C::*member;
    Role role = Role::None;
    D def{};

    constexpr FieldDef As(Role r) const {
        FieldDef f = *this;
        f.role = r;
        return f;
    }
    template <class V>
    constexpr FieldDef<C, M, V> Default(V v) const {
        return {name, key, member, role, v};
    }
};

template <class C, class M>
constexpr FieldDef<C, M> MakeField(std::string_view name, std::string_view key, M C::*member) {
    return {name, key, member};
}

// The field's name is the member's own name, so the two cannot drift apart.
#define QV_FIELD(member, key) ::qvhub::core::MakeField(#member, key, &Self::member)

template <class T>
struct Schema;  // specialised below for every record type

template <class T>
concept Record = requires {
    Schema<T>::kFields;
};

// Calls f(field) for every field of T, in order.
template <class T, class F>
constexpr void ForEachField(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, Schema<T>::kFields);
}

// A record type stored as its own table in the settings database.
template <class T>
concept StoredRecord = Record<T> && requires {
    { Schema<T>::kTable } -> std::convertible_to<std::string_view>;
};

// List elements get their id from the table's sequence.
template <StoredRecord T>
constexpr bool IsListRecord() {
    bool list = false;
    ForEachField<T>([&](const auto& f) { list = list || f.role == Role::IdAuto; });
    return list;
}

template <>
struct Schema<BackgroundT> {
    using Self = BackgroundT;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Name, "name"),
        QV_FIELD(BgPic, "bgPic"),
        QV_FIELD(BgColor, "bgColor"),
        QV_FIELD(WidthModel, "widthModel"),
        QV_FIELD(HeightModel, "heightModel"),
        QV_FIELD(BackColor, "backColor"),
    };
};

// The relay registry's token and the tunnel token shipped as defaults.
inline constexpr const char* kDefaultRegistryToken = "Hn8Tz3Vk6Qw1Ry5";
inline constexpr const char* kDefaultTunnelToken = "qorvemb";
inline constexpr const char* kDefaultProxyPassword = "804719";

template <>
struct Schema<BasicData> {
    using Self = BasicData;
    static constexpr std::string_view kTable = "BasicData";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(Username, "username").Default("admin"),
        QV_FIELD(MaxFailedNum, "maxFailedNum").Default(5),
        QV_FIELD(MaxLockTime, "maxLockTime").Default(300),
        QV_FIELD(LoAuthLogin, "loAuthLogin"),
        QV_FIELD(WebPort, "webPort").Default(8866),
        QV_FIELD(WebSwitch, "webSwitch").Default(true),
        QV_FIELD(HttpsWebPort, "httpsWebPort").Default(8886),
        QV_FIELD(HttpsWebSwitch, "httpsWebSwitch"),
        QV_FIELD(WebProtocol, "webProtocol").Default("http"),
        QV_FIELD(DCIpAddr, "DCIpAddr"),  // the data server found at start
        QV_FIELD(DCPort, "DCPort").Default("9900"),
        QV_FIELD(DCToken, "DCToken").Default(kDefaultRegistryToken),
        QV_FIELD(FileSwitch, "FileSwitch").Default(true),
        QV_FIELD(WebdavSwitch, "webdavSwitch").Default(true),
        QV_FIELD(RecycleFlag, "recycleFlag"),
        QV_FIELD(OnlineEdit, "OnlineEdit"),
        QV_FIELD(OfficeAccessIP, "OfficeAccessIP").Default("172.17.0.1"),
        QV_FIELD(OfficeUrl, "OfficeUrl"),
        QV_FIELD(OfficeWrite, "officeWrite"),
        QV_FIELD(OfficeRead, "officeRead"),
        QV_FIELD(ShareLinkUrl, "shareLinkUrl"),
        QV_FIELD(MaxSearchNum, "maxSearchNum").Default(100),
        QV_FIELD(MaxP2PClientNum, "maxP2PClientNum"),
        QV_FIELD(TmpStorage, "tmpStorage"),  // beside the configuration directory
        QV_FIELD(TmpStorageTime, "tmpStorageTime").Default(43200),
        QV_FIELD(Background, "background"),
        QV_FIELD(NoHomeFlag, "noHomeFlag"),
        QV_FIELD(SecurePath, "securePath"),
        QV_FIELD(WiFiFileSyncFlag, "wiFiFileSyncFlag").Default(true),
        QV_FIELD(LockConfigFile, "lockConfigFile"),
        QV_FIELD(LoginPage, "loginPage"),
        QV_FIELD(StartMinimized, "startMinimized"),
        QV_FIELD(AutoStart, "autoStart"),
    };
};

template <>
struct Schema<DirentPermisson> {
    using Self = DirentPermisson;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Dir, "dir"),           QV_FIELD(FileName, "fileName"),
        QV_FIELD(ReadOnly, "readOnly"), QV_FIELD(NoDelete, "noDelete"),
        QV_FIELD(Ssize, "usage"),
    };
};

template <>
struct Schema<DirAttrItem> {
    using Self = DirAttrItem;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(DirContent, "dirContent"),
        QV_FIELD(ReadOnlyStr, "readOnlyStr"),
        QV_FIELD(NoDeleteStr, "noDeleteStr"),
    };
};

template <>
struct Schema<UserInfo> {
    using Self = UserInfo;
    static constexpr std::string_view kTable = "UserInfo";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::IdAuto),
        QV_FIELD(Username, "username").As(Role::Unique),
        QV_FIELD(Password, "password"),
        QV_FIELD(Nickname, "nickname"),
        QV_FIELD(Email, "email"),
        QV_FIELD(Telephone, "telephone"),
        QV_FIELD(FailedNum, "failedNum"),
        QV_FIELD(LockTime, "lockTime"),
        QV_FIELD(CntLoopFailed, "cntLoopFailed"),
        QV_FIELD(SyncFileToken, "syncFileToken"),
        QV_FIELD(IsSuperAdmin, "isSuperAdmin"),
        QV_FIELD(IsAdmin, "IsAdmin"),
        QV_FIELD(Status, "status"),
        QV_FIELD(CreateTime, "createTime"),
        QV_FIELD(LoginTime, "loginTime"),
        QV_FIELD(Remark, "remark"),
        QV_FIELD(RoleStatus, "roleStatus"),
        QV_FIELD(WebdavSwitch, "webdavSwitch"),
        QV_FIELD(Webdav, "webdav"),
        QV_FIELD(LocalDir, "localDir"),
        QV_FIELD(WebdavDir, "webdavDir"),
        QV_FIELD(ReadOnly, "readOnly"),
        QV_FIELD(WebdavNoDeleteAtr, "webdavNoDeleteAtr"),
        QV_FIELD(WebdavPath, "webdavPath"),
        QV_FIELD(LocalFileSwitch, "localFileSwitch"),
        QV_FIELD(LocalFileDir, "localFileDir"),
        QV_FIELD(LocalFilePath, "localFilePath"),
        QV_FIELD(LocalFileReadOnly, "localFileReadOnly"),
        QV_FIELD(LocalFileNoDeleteAtr, "localFileNoDeleteAtr"),
        QV_FIELD(Ssize, "usage"),
    };
};

template <>
struct Schema<LogData> {
    using Self = LogData;
    static constexpr std::string_view kTable = "LogData";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(Output, "ouput").Default("qvhub-service.txt"),
        QV_FIELD(Level, "level").Default("info"),
        QV_FIELD(Day, "day").Default(3),
        QV_FIELD(UserLogDay, "userLogDay").Default(30),
    };
};

template <>
struct Schema<ModuleUnload> {
    using Self = ModuleUnload;
    static constexpr std::string_view kTable = "ModuleUnload";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id), QV_FIELD(PortMapping, "portMapping"),
        QV_FIELD(P2PMapping, "p2pMapping"),    QV_FIELD(Webdav, "webdav"),
        QV_FIELD(LocalFile, "localFile"),      QV_FIELD(Proxy, "proxy"),
        QV_FIELD(FileSync, "fileSync"),        QV_FIELD(DNSService, "dnsService"),
    };
};

template <>
struct Schema<ProHeader> {
    using Self = ProHeader;
    static constexpr std::string_view kTable = "ProHeader";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(ProductName, "productName"),
    };
};

template <>
struct Schema<ServerConfig> {
    using Self = ServerConfig;
    static constexpr std::string_view kTable = "ServerConfig";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(MaxConnect, "maxconnect").Default(999),
        QV_FIELD(FirstAutoPort, "firstAutoPort").Default(10001),
        QV_FIELD(ValidPort, "validPort").Default("1-65535"),
    };
};

template <>
struct Schema<LocalServer> {
    using Self = LocalServer;
    static constexpr std::string_view kTable = "LocalServer";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(Name, "name"),  // "N" and the Unix time of the start that built it
        QV_FIELD(IP, "ip"),      // the public address found at that start
        QV_FIELD(Port, "port").Default(16818),
        QV_FIELD(Token, "token"),  // 8 random characters
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Global, "global").Default("off"),
        QV_FIELD(Status, "status"),
        QV_FIELD(MaxConnectNum, "maxConnectNum").Default(10),
        QV_FIELD(Remark, "remark"),
        QV_FIELD(SecondToken, "secondToken"),
    };
};

template <>
struct Schema<SelectServer> {
    using Self = SelectServer;
    static constexpr std::string_view kTable = "SelectServer";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(Name, "name"),
        QV_FIELD(IP, "ip"),
        QV_FIELD(Port, "port"),
        QV_FIELD(TunnelServerPort, "tunnelServerPort"),
        QV_FIELD(P2PServerPort, "p2pServerPort"),
        QV_FIELD(Token, "token"),
        QV_FIELD(SecondToken, "secondToken"),
        QV_FIELD(IsClose, "isClose"),
    };
};

template <>
struct Schema<MappingData> {
    using Self = MappingData;
    static constexpr std::string_view kTable = "MappingData";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::IdAuto),
        QV_FIELD(Name, "name").As(Role::Unique),
        QV_FIELD(Protocol, "protocol"),
        QV_FIELD(TargetIP, "targetIP"),
        QV_FIELD(TargetPort, "targetPort"),
        QV_FIELD(MappingPort, "mappingPort"),
        QV_FIELD(StartStatus, "startStatus"),
        QV_FIELD(Result, "result"),
    };
};

template <>
struct Schema<OfficialInfo> {
    using Self = OfficialInfo;
    static constexpr std::string_view kTable = "OfficialInfo";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::IdAuto),
        QV_FIELD(Name, "name").As(Role::Unique),
        QV_FIELD(IpAddr, "ipaddr").As(Role::Indexed),
    };
};

template <>
struct Schema<BrServerConfig> {
    using Self = BrServerConfig;
    static constexpr std::string_view kTable = "BrServerConfig";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(Token, "token").Default(kDefaultRegistryToken),
        QV_FIELD(Port, "port").Default(9900),
        QV_FIELD(Status, "status"),
    };
};

template <>
struct Schema<TunnelMappingPort> {
    using Self = TunnelMappingPort;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(ID, "id"),
        QV_FIELD(Name, "name"),
        QV_FIELD(Protocol, "protocol"),
        QV_FIELD(TargetIP, "targetIP"),
        QV_FIELD(TargetPort, "targetPort"),
        QV_FIELD(MappingPort, "mappingPort"),
        QV_FIELD(RealPort, "realPort"),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Status, "status"),
    };
};

template <>
struct Schema<TemplateConfig> {
    using Self = TemplateConfig;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Remark, "Remark"),           QV_FIELD(Token, "Token"),
        QV_FIELD(UploadSpeed, "UploadSpeed"), QV_FIELD(DownloadSpeed, "DownloadSpeed"),
        QV_FIELD(UsedSize, "UsedSize"),       QV_FIELD(TotalSize, "TotalSize"),
        QV_FIELD(ValidTime, "ValidTime"),     QV_FIELD(MappingNum, "MappingNum"),
        QV_FIELD(ConnectNum, "ConnectNum"),   QV_FIELD(TotalConnectNum, "TotalConnectNum"),
        QV_FIELD(PortScope, "PortScope"),     QV_FIELD(Switch, "Switch"),
    };
};

template <>
struct Schema<TunnelClient> {
    using Self = TunnelClient;
    static constexpr std::string_view kTable = "TunnelClient";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Token, "token").Default(kDefaultTunnelToken),
        QV_FIELD(Status, "status"),
        QV_FIELD(CurrID, "currID"),
        QV_FIELD(TunnelMappingPort, "tunnelMappingPort"),
    };
};

template <>
struct Schema<TunnelServer> {
    using Self = TunnelServer;
    static constexpr std::string_view kTable = "TunnelServer";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(ListenPort, "listenPort").Default(16800),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Status, "status"),
        QV_FIELD(TemplateConfig, "TemplateConfig"),  // an empty map
    };
};

// Its values are filled at load while the official port is 0.
template <>
struct Schema<LocalTunnelClient> {
    using Self = LocalTunnelClient;
    static constexpr std::string_view kTable = "LocalTunnelClient";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Token, "token"),
        QV_FIELD(ControlToken, "controlToken"),
        QV_FIELD(BindUsername, "bindUsername"),
        QV_FIELD(Status, "status"),
        QV_FIELD(CurrID, "currID"),
        QV_FIELD(OfficialAddr, "officialAddr"),
        QV_FIELD(OfficialPort, "officialPort"),
        QV_FIELD(TunnelMappingPort, "tunnelMappingPort"),
    };
};

template <>
struct Schema<LocalTunnelServer> {
    using Self = LocalTunnelServer;
    static constexpr std::string_view kTable = "LocalTunnelServer";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(ListenPort, "listenPort"),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Status, "status"),
        QV_FIELD(TemplateConfig, "TemplateConfig"),  // null until the tunnel makes it
    };
};

template <>
struct Schema<ProxyData> {
    using Self = ProxyData;
    static constexpr std::string_view kTable = "ProxyData";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(IP, "ip").Default("0.0.0.0"),
        QV_FIELD(Port, "port").Default(8880),
        QV_FIELD(Username, "username").Default("test"),
        QV_FIELD(Password, "password").Default(kDefaultProxyPassword),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Status, "status").Default("not running"),
    };
};

template <>
struct Schema<Socks5Data> {
    using Self = Socks5Data;
    static constexpr std::string_view kTable = "Socks5Data";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(IP, "ip").Default("0.0.0.0"),
        QV_FIELD(Port, "port").Default(8960),
        QV_FIELD(Username, "username").Default("test"),
        QV_FIELD(Password, "password").Default(kDefaultProxyPassword),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Status, "status").Default("not running"),
    };
};

template <>
struct Schema<P2PMappingPort> {
    using Self = P2PMappingPort;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Name, "name"),           QV_FIELD(ListenPort, "listenPort"),
        QV_FIELD(ConnectIP, "connectIP"), QV_FIELD(ConnectPort, "connectPort"),
        QV_FIELD(Role, "role"),           QV_FIELD(Protocol, "protocol"),
        QV_FIELD(Status, "status"),       QV_FIELD(Result, "result"),
    };
};

template <>
struct Schema<P2PClient> {
    using Self = P2PClient;
    static constexpr std::string_view kTable = "P2PClient";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::IdAuto),
        QV_FIELD(Name, "name").As(Role::Unique),
        QV_FIELD(ServerAddr, "serverAddr"),
        QV_FIELD(Token, "token"),
        QV_FIELD(DefaultToken, "defaultToken"),
        QV_FIELD(ClientStatus, "status"),
        QV_FIELD(BrFlag, "brFlag"),
        QV_FIELD(Result, "result"),
        QV_FIELD(ListenConnLock, "listenConnLock"),
        QV_FIELD(P2PMappingPort, "P2PMappingPort"),
        QV_FIELD(ExportPort, "exportPort"),
        QV_FIELD(ImportPort, "importPort"),
    };
};

template <>
struct Schema<P2PServer> {
    using Self = P2PServer;
    static constexpr std::string_view kTable = "P2PServer";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(ServerListenPort, "serverListenPort").Default(6999),
        QV_FIELD(ServerStatus, "serverStatus"),
        QV_FIELD(CloseTransfer, "closeTransfer"),
        QV_FIELD(Status, "status"),
    };
};

template <>
struct Schema<ReverseProxyPort> {
    using Self = ReverseProxyPort;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(ID, "id"),
        QV_FIELD(Name, "name"),
        QV_FIELD(Protocol, "protocol"),
        QV_FIELD(TargetIP, "targetIP"),
        QV_FIELD(TargetPort, "targetPort"),
        QV_FIELD(MappingPort, "mappingPort"),
        QV_FIELD(RealPort, "realPort"),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Status, "status"),
    };
};

template <>
struct Schema<ReverseProxy> {
    using Self = ReverseProxy;
    static constexpr std::string_view kTable = "ReverseProxy";
    static constexpr auto kFields = std::tuple{
        // Id 1 from the start, so the forwarder's first save is a valid one.
        QV_FIELD(Index, "index").As(Role::Id).Default(1),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Status, "status"),
        QV_FIELD(ReverseProxyPort, "reverseProxyPort"),
    };
};

template <>
struct Schema<DNSMapping> {
    using Self = DNSMapping;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Name, "name"),
        QV_FIELD(RR, "RR"),
        QV_FIELD(Line, "line"),
        QV_FIELD(Type, "type"),
        QV_FIELD(Lang, "lang"),
        QV_FIELD(Value, "value"),
        QV_FIELD(DomainName, "domainName"),
        QV_FIELD(Priority, "priority"),
        QV_FIELD(TTL, "TTL"),
        QV_FIELD(UserClientIp, "userClientIp"),
        QV_FIELD(RecordId, "recordId"),
        QV_FIELD(Flag, "flag"),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Status, "status"),
    };
};

template <>
struct Schema<PubyunMap> {
    using Self = PubyunMap;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Name, "name"),     QV_FIELD(Type, "type"),
        QV_FIELD(Value, "value"),   QV_FIELD(DomainName, "domainName"),
        QV_FIELD(Flag, "flag"),     QV_FIELD(UpdateFlag, "updateFlag"),
        QV_FIELD(Switch, "switch"), QV_FIELD(Status, "status"),
    };
};

template <>
struct Schema<ProviderMap> {
    using Self = ProviderMap;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Name, "name"),
        QV_FIELD(RR, "RR"),
        QV_FIELD(Type, "type"),
        QV_FIELD(Value, "value"),
        QV_FIELD(DomainName, "domainName"),
        QV_FIELD(Flag, "flag"),
        QV_FIELD(UpdateFlag, "updateFlag"),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(Status, "status"),
    };
};

template <>
struct Schema<AliyunDNS> {
    using Self = AliyunDNS;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(KeyID, "keyID"),
        QV_FIELD(KeySecret, "keySecret"),
        QV_FIELD(RefreshTime, "refreshTime").Default(600),
        QV_FIELD(DNSMapping, "DNSMapping"),
    };
};

template <>
struct Schema<PubyunDNS> {
    using Self = PubyunDNS;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(KeyID, "keyID"),
        QV_FIELD(KeySecret, "keySecret"),
        QV_FIELD(RefreshTime, "refreshTime").Default(600),
        QV_FIELD(PubyunMap, "pubyunMap"),
    };
};

template <>
struct Schema<NameYunDNS> {
    using Self = NameYunDNS;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(KeyID, "keyID"),
        QV_FIELD(KeySecret, "keySecret"),
        QV_FIELD(RefreshTime, "refreshTime").Default(600),
        QV_FIELD(NameYunMap, "nameYunMap"),
    };
};

template <>
struct Schema<TencentcloudDNS> {
    using Self = TencentcloudDNS;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(SecretId, "secretId"),
        QV_FIELD(SecretKey, "secretKey"),
        QV_FIELD(RefreshTime, "refreshTime"),
        QV_FIELD(TencentcloudMap, "tencentcloudMap"),
    };
};

template <>
struct Schema<CloudflareDNS> {
    using Self = CloudflareDNS;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(KeyID, "keyID"),
        QV_FIELD(KeySecret, "keySecret"),
        QV_FIELD(RefreshTime, "refreshTime"),
        QV_FIELD(CloudflareMap, "cloudflareMap"),
    };
};

template <>
struct Schema<DNSConfig> {
    using Self = DNSConfig;
    static constexpr std::string_view kTable = "DNSConfig";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(Switch, "switch"),
        QV_FIELD(CheckIPTime, "checkIPTime").Default(60),
        QV_FIELD(AliyunDNS, "aliyunDNS"),
        QV_FIELD(PubyunDNS, "pubyunDNS"),
        QV_FIELD(NameYunDNS, "nameYunDNS"),
        QV_FIELD(TencentcloudDNS, "tencentcloudDNS"),
        QV_FIELD(CloudflareDNS, "cloudflareDNS"),
    };
};

template <>
struct Schema<DavData> {
    using Self = DavData;
    static constexpr std::string_view kTable = "DavData";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id),
        QV_FIELD(Port, "port").Default(8900),
        QV_FIELD(Flag, "flag"),
        QV_FIELD(Protocol, "protocol").Default("https"),
        QV_FIELD(Port2, "port2").Default(8910),
        QV_FIELD(Flag2, "flag2"),
        QV_FIELD(Protocol2, "protocol2").Default("http"),
        QV_FIELD(WebProtocol, "webProtocol"),
    };
};

template <>
struct Schema<SyncNodeConfig> {
    using Self = SyncNodeConfig;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Name, "Name"),
        QV_FIELD(Channel, "Channel"),
        QV_FIELD(LocalPath, "LocalPath"),
        QV_FIELD(RemoteAddr, "RemoteAddr"),
        QV_FIELD(RemotePath, "RemotePath"),
        QV_FIELD(RemoteUsername, "RemoteUsername"),
        QV_FIELD(RemotePassword, "RemotePassword"),
        QV_FIELD(Switch, "Switch"),
        QV_FIELD(Status, "Status"),
        QV_FIELD(Session, "Session"),
        QV_FIELD(SucCount, "SucCount"),
        QV_FIELD(ScanTime, "ScanTime"),
        QV_FIELD(FirstScan, "FirstScan"),
        QV_FIELD(WebdavClient, "WebdavClient"),
        QV_FIELD(HttpClient, "HttpClient"),
        QV_FIELD(BDClient, "BDClient"),
    };
};

template <>
struct Schema<SyncConfig> {
    using Self = SyncConfig;
    static constexpr std::string_view kTable = "SyncConfig";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::Id), QV_FIELD(Switch, "Switch"),
        QV_FIELD(SyncMutex, "SyncMutex"), QV_FIELD(SyncNode, "SyncNode"),  // an empty map
    };
};

template <>
struct Schema<WCConfig> {
    using Self = WCConfig;
    static constexpr std::string_view kTable = "WCConfig";
    static constexpr auto kFields = std::tuple{
        QV_FIELD(Index, "index").As(Role::IdAuto),
        QV_FIELD(Name, "Name").As(Role::Unique),
        QV_FIELD(MountName, "MountName"),
        QV_FIELD(MountPoint, "MountPoint"),
        QV_FIELD(RemoteAddr, "RemoteAddr"),
        QV_FIELD(RemotePath, "RemotePath"),
        QV_FIELD(RemoteUsername, "RemoteUsername"),
        QV_FIELD(RemotePassword, "RemotePassword"),
        QV_FIELD(MountType, "MountType"),
        QV_FIELD(MountVender, "MountVender"),
        QV_FIELD(MountMode, "MountMode"),
        QV_FIELD(CacheMode, "CacheMode"),
        QV_FIELD(RefreshTime, "RefreshTime"),
        QV_FIELD(CacheSize, "CacheSize"),
        QV_FIELD(CacheTime, "CacheTime"),
        QV_FIELD(CachePath, "CachePath"),
        QV_FIELD(Switch, "Switch"),
        QV_FIELD(Status, "Status"),
        QV_FIELD(ForceExit, "ForceExit"),
        QV_FIELD(UserVolume, "UserVolume"),
        QV_FIELD(TotalVolume, "TotalVolume"),
    };
};

template <>
struct Schema<TotalAllData> {
    using Self = TotalAllData;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(BasicData, "admin"),
        QV_FIELD(LocalServer, "qvs"),
        QV_FIELD(SelectServer, "target"),
        QV_FIELD(LogData, "log"),
        QV_FIELD(ProxyData, "proxy"),
        QV_FIELD(Socks5Data, "socks5"),
        QV_FIELD(MappingData, "map"),
        QV_FIELD(UserInfo, "user"),
        QV_FIELD(DavData, "dav"),
        QV_FIELD(BRServer, "BRServer"),
        QV_FIELD(P2PClient, "p2pClient"),
        QV_FIELD(P2PServer, "p2pServer"),
        QV_FIELD(ServerConfig, "serverConfig"),
        QV_FIELD(DNSConfig, "dnsConfig"),
        QV_FIELD(TunnelClient, "tunnelClient"),
        QV_FIELD(TunnelServer, "tunnelServer"),
        QV_FIELD(LocalTunnelClient, "localTunnelClient"),
        QV_FIELD(LocalTunnelServer, "localTunnelServer"),
        QV_FIELD(ReverseProxy, "reverseProxy"),
        QV_FIELD(GSyncConfig, "fileSyncConfig"),
        QV_FIELD(ProHeader, "proHeader"),
        QV_FIELD(OfficialInfo, "officialInfo"),
        QV_FIELD(WCConfig, "wcConfig"),
        QV_FIELD(ModuleUnload, "moduleUnload"),
    };
};

template <>
struct Schema<WebData> {
    using Self = WebData;
    static constexpr auto kFields = std::tuple{
        QV_FIELD(WebPort, "webPort"),
        QV_FIELD(WebSwitch, "webSwitch"),
        QV_FIELD(HttpsWebPort, "httpsWebPort"),
        QV_FIELD(HttpsWebSwitch, "httpsWebSwitch"),
    };
};

template <>
struct Schema<TotalWebData> {
    using Self = TotalWebData;
    static constexpr auto kFields = std::tuple{QV_FIELD(WebData, "admin")};
};

}  // namespace qvhub::core
