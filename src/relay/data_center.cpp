// The data-centre client: requests to the registry API, strict reply reading, the
// registration, heartbeat and mapping-check loops.

#include "relay/data_center.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "core/address_lookup.h"
#include "core/crypto.h"
#include "core/http_client.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "core/start_sequence.h"
#include "core/start_values.h"
#include "relay/mapping_entries.h"
#include "relay/selected_server.h"
#include "web/form.h"
#include "core/json_text.h"

namespace qvhub::relay::dataserver {
namespace {

using core::TotalAllData;
using Json = nlohmann::json;
namespace qvlog = core::qvlog;

constexpr std::chrono::seconds kRequestLimit{3};
constexpr std::chrono::seconds kListLimit{8};
constexpr std::string_view kOfficialPrefix = "N10000000";
constexpr std::size_t kShortName = 11;

bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

bool EndsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool LinkClosed() {
    return core::Settings().Read([](const TotalAllData& s) { return s.SelectServer.IsClose; });
}

Status Closed() {
    qvlog::Warning("{}", kLinkClosed);
    return Fail(std::string(kLinkClosed));
}

// Typed members of a row; a member of the wrong type fails the row.
template <class T>
Status Member(const Json& row, const char* key, T& out) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return {};
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return Fail("{} is not a boolean", key);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return Fail("{} is not a text", key);
    } else {
        if (!it->is_number_integer()) return Fail("{} is not an integer", key);
        auto v = core::JsonAs<T>(*it);
        if (!v) return Fail("{} is out of range", key);
        out = *v;
        return {};
    }
    out = it->get<T>();
    return {};
}

// Rows come from other installations through the registry: a missing or mistyped member
// stays empty, so one odd row never takes the whole list with it.
ServerData ReadRow(const Json& row) {
    ServerData d;
    auto read = [&](const char* key, auto& field) {
        if (!Member(row, key, field)) field = {};
    };
    read("ConnectNum", d.ConnectNum);
    read("MaxConnectNum", d.MaxConnectNum);
    read("IpAddr", d.IpAddr);
    read("Name", d.Name);
    read("SubName", d.SubName);
    read("Port", d.Port);
    read("TunnelServerPort", d.TunnelServerPort);
    read("P2PServerPort", d.P2PServerPort);
    read("PrivToken", d.PrivToken);
    read("Status", d.Status);
    read("Global", d.Global);
    read("IsBelong", d.IsBelong);
    read("SelectStatus", d.SelectStatus);
    read("Remark", d.Remark);
    read("SecondToken", d.SecondToken);
    read("SecondTokenFlag", d.SecondTokenFlag);
    return d;
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [k, v] : fields) {
        if (!body.empty()) body += '&';
        body += k + '=' + web::QueryEscape(v);
    }
    return body;
}

// The register and update forms' values after "name" (and "keys").
std::vector<std::pair<std::string, std::string>> ServerFields(const TotalAllData& s) {
    const auto& l = s.LocalServer;
    return {
        {"ipAddr", l.IP},
        {"port", std::to_string(l.Port)},
        {"privToken", l.Token},
        {"secondToken", l.SecondToken.empty() ? std::string() : core::Md5Hex(l.SecondToken)},
        {"status", l.Switch ? "on" : "off"},
        {"global", l.Global},
        {"remark", l.Remark},
        {"maxConnectNum", std::to_string(l.MaxConnectNum)},
        {"tunnelServerPort",
         s.TunnelServer.Switch ? std::to_string(s.TunnelServer.ListenPort) : "0"},
        {"p2pServerPort",
         s.P2PServer.ServerStatus ? std::to_string(s.P2PServer.ServerListenPort) : "0"},
    };
}

std::string LocalName() {
    return core::Settings().Read([](const TotalAllData& s) { return s.LocalServer.Name; });
}

std::string SelectedName() {
    return core::Settings().Read([](const TotalAllData& s) { return s.SelectServer.Name; });
}

}  // namespace

Result<Reply> ReadReply(std::string_view body) {
    Json j = core::ParseJson<Json>(body);
    if (j.is_discarded() || !j.is_object()) return Fail("reply is not a JSON object");
    Reply r;
    auto code = j.find("errCode");
    if (code == j.end() || !code->is_number()) return Fail("errCode is not a number");
    r.ok = *code == 0;
    r.code100 = *code == 100;
    if (auto m = j.find("errMsg"); m != j.end()) {
        if (!m->is_string()) return Fail("errMsg is not a text");
        r.errMsg = m->get<std::string>();
    }
    if (auto t = j.find("tips"); t != j.end()) {
        if (!t->is_string()) return Fail("tips is not a text");
        r.tips = t->get<std::string>();
    }
    return r;
}

Result<std::vector<ServerData>> ReadServerList(std::string_view body) {
    Json j = core::ParseJson<Json>(body);
    if (j.is_discarded() || !j.is_object()) return Fail("reply is not a JSON object");
    std::vector<ServerData> rows;
    auto data = j.find("data");
    if (data == j.end() || data->is_null()) return rows;
    if (!data->is_array()) return Fail("data is not a list");
    for (const auto& row : *data)
        if (row.is_object()) rows.push_back(ReadRow(row));
    return rows;
}

NameFix FixLocalName(std::string_view stored, std::string_view machineID, std::int64_t nowUnix) {
    NameFix fix;
    if (stored.size() == kShortName) {
        if (!StartsWith(stored, kOfficialPrefix))
            fix.name = std::string(stored) + std::string(machineID);
    } else if (stored.size() < kShortName) {
        fix.name = fmt::format("N{}{}", nowUnix, machineID);
    } else if (!(stored.size() == kShortName + machineID.size() &&
                 stored.substr(kShortName) == machineID)) {
        fix.foreignTail = true;
        fix.name = std::string(stored.substr(0, kShortName)) + std::string(machineID);
    }
    return fix;
}

// One request to the data centre: the address after the base, the form (POST) or
// nothing (GET), its time limit and the texts its failures are logged with.
struct DataCenter::Exchange {
    Exchange(std::string m, std::string p, std::string send, std::string read, std::string parse)
        : method(std::move(m)),
          path(std::move(p)),
          sendLog(std::move(send)),
          readLog(std::move(read)),
          parseLog(std::move(parse)) {}
    std::string method;
    std::string path;                                        // "/api/v1/..."
    std::vector<std::pair<std::string, std::string>> query;  // after the token
    std::vector<std::pair<std::string, std::string>> form;
    std::chrono::milliseconds limit = kRequestLimit;
    std::string sendLog, readLog, parseLog;
    std::string body;       // the reply body, once read
    bool answered = false;  // a reply arrived
};

Result<Reply> DataCenter::Call(std::string_view what, Exchange& x) {
    const auto [ip, port, token] = core::Settings().Read([](const TotalAllData& s) {
        return std::tuple(s.BasicData.DCIpAddr, s.BasicData.DCPort, s.BasicData.DCToken);
    });
    std::string shown = x.path;  // no token, no key
    std::string url =
        fmt::format("http://{}:{}{}?token={}", ip, port, x.path, web::QueryEscape(token));
    for (const auto& [k, v] : x.query) {
        url += '&' + k + '=' + web::QueryEscape(v);
        if (k != "ks") shown += (shown.size() == x.path.size() ? "?" : "&") + k + '=' + v;
    }
    qvlog::Debug("{} {}", what, shown);
    core::HttpRequest req;
    req.method = x.method;
    req.url = std::move(url);
    req.timeout = x.limit;
    if (x.method == "POST") {
        req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        req.body = Form(x.form);
    }
    core::HttpClient http(core::HttpClientOptions{.caFile = std::string(), .userAgent = "qvhub"});
    auto reply = http.Do(req);
    if (!reply) {
        qvlog::Error("{}", fmt::format(fmt::runtime(x.sendLog), reply.error().message));
        return std::unexpected(reply.error());
    }
    if (reply->bodyOverLimit) {
        qvlog::Error("{}", fmt::format(fmt::runtime(x.readLog), "reply too large"));
        return Fail("reply too large");
    }
    x.answered = true;
    x.body = std::move(reply->body);
    auto r = ReadReply(x.body);
    if (!r) qvlog::Error("{}", fmt::format(fmt::runtime(x.parseLog), r.error().message));
    return r;
}

DataCenter::DataCenter(platform::Clock& clock, RelayTimings timings, std::string machineID)
    : clock_(clock), timings_(std::move(timings)), machineID_(std::move(machineID)) {}

DataCenter::~DataCenter() {
    Stop();
}

void DataCenter::Start() {
    if (!tasks_.empty()) return;
    tasks_.emplace_back([this](std::stop_token st) { ConnectDataServer(st); });
    tasks_.emplace_back([this](std::stop_token st) { SendHBToDataServer(st); });
    tasks_.emplace_back([this](std::stop_token st) { PeriodCheckMappingStatus(st); });
}

void DataCenter::Stop() {
    for (auto& t : tasks_)
        t.request_stop();
    tasks_.clear();  // joins
}

std::int64_t DataCenter::NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
}

std::string DataCenter::RegistryKey() const {
    std::lock_guard lock(dataCenterMutex_);
    return registryKey_;
}

void DataCenter::ClearRegistryKey() {
    std::lock_guard lock(dataCenterMutex_);
    registryKey_.clear();
}

std::string DataCenter::RegistryTips() const {
    std::lock_guard lock(dataCenterMutex_);
    return registryTips_;
}

Status DataCenter::PostConnectDataServer(std::string_view name, std::string* message) {
    if (message) message->clear();
    if (LinkClosed()) {
        if (message) *message = kLinkClosed;
        return Closed();
    }
    Exchange x("POST", "/api/v1/create-client-service", "PostConnectDataServer error({})",
               "read PostConnectDataServer error({})", "json unmarshal error({})");
    x.form = {{"name", std::string(name)}};
    std::lock_guard registration(registrationMutex_);
    // Keys from an earlier registration prove the record ours (from loopback nothing else
    // does); a registry that does not know the field ignores it.
    if (auto keys = RegistryKey(); !keys.empty()) x.form.emplace_back("keys", std::move(keys));
    const auto fields =
        core::Settings().Read([](const TotalAllData& s) { return ServerFields(s); });
    x.form.insert(x.form.end(), fields.begin(), fields.end());
    auto r = Call("create-client-service", x);
    if (!r) return std::unexpected(r.error());
    if (!r->ok) {
        qvlog::Error("start {}", x.body);
        if (message) *message = r->errMsg;
        return Fail(r->errMsg);
    }
    {
        std::lock_guard lock(dataCenterMutex_);
        registryKey_ = r->errMsg;
    }
    qvlog::Debug("registered {} with the data centre", name);
    return {};
}

Status DataCenter::UpdateLocalServer(bool retry) {
    if (LinkClosed()) return Closed();
    // Without a key the data centre can only refuse the update: register first.
    if (RegistryKey().empty()) (void)PostConnectDataServer(LocalName());
    Exchange x("POST", "/api/v1/update-client-service", "ChangeDSServerStart error({})",
               "read ChangeDSServerStart error({})", "json unmarshal error({})");
    const auto [name, fields] = core::Settings().Read(
        [](const TotalAllData& s) { return std::pair(s.LocalServer.Name, ServerFields(s)); });
    x.form = {{"name", name}, {"keys", RegistryKey()}};
    x.form.insert(x.form.end(), fields.begin(), fields.end());
    auto r = Call("update-client-service", x);
    if (!r) return std::unexpected(r.error());
    if (!r->ok) {
        qvlog::Error("ChangeDSServerStart {}", x.body);
        if (EndsWith(r->errMsg, "unexist!") && retry) {
            qvlog::Error("try  PostConnectDataServer {}", name);
            (void)PostConnectDataServer(name);
            return UpdateLocalServer(false);
        }
        return Fail(r->errMsg);
    }
    qvlog::Debug("ChangeDSServerStart {}", x.body);
    return {};
}

Result<std::string> DataCenter::GetServerList(std::string_view mode, std::string_view selectName) {
    const std::string own = LocalName();
    if (RegistryKey().empty()) (void)PostConnectDataServer(own);
    if (LinkClosed()) return std::unexpected(Closed().error());
    Exchange x("GET", "/api/v1/list-client-service", "GetServerInfo error({})",
               "read GetServerInfo error({})", "Unmarshal error({})");
    x.query = {{"pn", own}};
    x.limit = kListLimit;
    if (mode == "all") {
        x.query.emplace_back("ks", "all");
    } else {
        x.query.emplace_back("ks", RegistryKey());
        x.query.emplace_back("sn", std::string(selectName));
    }
    auto r = Call("list-client-service", x);
    if (!r) {
        if (!x.answered) return Fail("get server data failed");
        return std::unexpected(r.error());
    }
    if (r->ok && r->tips) {
        std::lock_guard lock(dataCenterMutex_);
        registryTips_ = *r->tips;
    }
    if (!r->ok) return Fail(r->errMsg);
    return std::move(x.body);
}

Status DataCenter::PostSelectServer(std::string_view ownName, std::string_view serverName) {
    if (LinkClosed()) return Closed();
    Exchange x("POST", "/api/v1/select-server", "PostSelectServer error({})",
               "read PostSelectServer error({})", "json unmarshal error({})");
    x.form = {{"pn", std::string(ownName)}, {"sn", std::string(serverName)}, {"ks", RegistryKey()}};
    auto r = Call("select-server", x);
    if (!r) return std::unexpected(r.error());
    if (!r->ok) {
        qvlog::Error("select-server {}", x.body);
        return Fail(r->errMsg);
    }
    qvlog::Debug("select-server {}", x.body);
    return {};
}

Status DataCenter::SelectServer(std::string_view name) {
    std::lock_guard lock(selectionMutex_);
    return SelectServerLocked(name);
}

Status DataCenter::SelectServerLocked(std::string_view name) {
    qvlog::Info("-----------------try select server {}----------------------------", name);
    if (LinkClosed()) return Closed();
    auto body = GetServerList("priv", name);
    if (!body) {
        qvlog::Error("read GetServerInfo error({})", body.error().message);
        return std::unexpected(body.error());
    }
    auto rows = ReadServerList(*body);
    if (!rows) {
        qvlog::Error("Unmarshal error({})", rows.error().message);
        return std::unexpected(rows.error());
    }
    const ServerData* row = nullptr;
    for (const auto& r : *rows)
        if (r.Name == name) {
            row = &r;
            break;
        }
    if (!row) return Fail("not found name");
    const std::string own = LocalName();
    if (auto s = PostSelectServer(own, name); !s) {
        qvlog::Error("PostSelectServer error({})", s.error().message);
        serverSelected = false;
        return s;
    }
    serverSelected = true;
    std::string ip = row->IpAddr;
    if (name == own) {
        ip = "127.0.0.1";
        qvlog::Info("select meself:{}", ip);
    } else {
        qvlog::Info("select server ip:{}", ip);
    }
    auto s = core::Settings().Update(&TotalAllData::SelectServer, [&](core::SelectServer& t) {
        t.Name = std::string(name);
        t.IP = ip;
        t.Port = row->Port;
        t.TunnelServerPort = row->TunnelServerPort;
        t.P2PServerPort = row->P2PServerPort;
        t.Token = row->PrivToken;
        t.SecondToken = row->SecondToken;
    });
    if (!s) {
        qvlog::Error("UpdateDBByOne err:{}", s.error().message);
        return s;
    }
    (void)client::InitAllMapping();
    return {};
}

Status DataCenter::PostUnSelectServer(std::string_view ownName, std::string_view serverName) {
    if (LinkClosed()) return Closed();
    Exchange x("POST", "/api/v1/unselect-server", "PostUnSelectServer error({})",
               "read PostUnSelectServer error({})", "json unmarshal error({})");
    x.form = {{"pn", std::string(ownName)}, {"sn", std::string(serverName)}, {"ks", RegistryKey()}};
    auto r = Call("unselect-server", x);
    if (!r) return std::unexpected(r.error());
    if (!r->ok) {
        qvlog::Error("unselect-server {}", x.body);
        return Fail(r->errMsg);
    }
    qvlog::Debug("unselect-server {}", x.body);
    return {};
}

Status DataCenter::UnSelectServer(bool force) {
    std::lock_guard lock(selectionMutex_);
    const std::string selected = SelectedName();
    if (selected.empty()) {
        qvlog::Error("not choose server");
        return Fail("not choose server");
    }
    if (auto s = PostUnSelectServer(LocalName(), selected); !s) {
        if (!force) {
            qvlog::Error("{}", s.error().message);
            return s;
        }
        qvlog::Warning("{}", s.error().message);
    }
    serverSelected = false;
    auto s = core::Settings().Update(&TotalAllData::SelectServer, [](core::SelectServer& t) {
        t.Name.clear();
        t.IP.clear();
        t.Port = 0;
        t.TunnelServerPort = 0;
        t.P2PServerPort = 0;
        t.Token.clear();
        t.SecondToken.clear();
    });
    if (!s) qvlog::Error("UpdateDBByOne err:{}", s.error().message);
    return s;
}

Status DataCenter::GetFromHB(std::string_view ownName, std::string_view selectedName) {
    if (LinkClosed()) return Closed();
    Exchange x("GET", "/api/v1/heartbeat", "GetFromHB error({})", "read GetFromHB error({})",
               "Unmarshal error({})");
    x.query = {
        {"pn", std::string(ownName)}, {"sn", std::string(selectedName)}, {"ks", RegistryKey()}};
    auto r = Call("heartbeat", x);
    if (!r) return std::unexpected(r.error());
    if (!r->ok) {
        qvlog::Error("heartbeat {}", x.body);
        if (r->code100) serverSelected = false;
        return Fail(r->errMsg);
    }
    qvlog::Debug("heartbeat {}", x.body);
    return {};
}

bool DataCenter::SendHeartbeat() {
    // The registry selects the relay a heartbeat names: one read before a selection and
    // sent after it would bring the relay just left back, so both are ordered.
    std::lock_guard lock(selectionMutex_);
    const bool ok = GetFromHB(LocalName(), SelectedName()).has_value();
    heartbeatOK_ = ok;
    return ok;
}

void DataCenter::ConnectDataServer(std::stop_token stop) {
    if (LinkClosed()) {
        qvlog::Warning("{}", kLinkClosed);
        return;
    }
    // Tie the stored name to this machine.
    const std::string stored = LocalName();
    const auto fix = FixLocalName(stored, machineID_, NowUnix());
    if (fix.foreignTail)
        qvlog::Info("local macaddr not same({}, {})", stored.substr(kShortName), machineID_);
    if (fix.name) {
        auto s = core::Settings().Update(&TotalAllData::LocalServer,
                                         [&](core::LocalServer& l) { l.Name = *fix.name; });
        if (!s) {
            qvlog::Error("UpdateDBByOne LocalServer error");
            return;
        }
    }
    std::string candidate = LocalName();
    const auto sleep = [&](std::chrono::milliseconds d) { return clock_.SleepFor(d, stop); };
    while (!stop.stop_requested()) {
        // Kept in memory; the next save of the record stores it.
        if (core::Settings().Read([](const TotalAllData& s) { return s.LocalServer.IP.empty(); })) {
            const std::string ip = core::GetExternalIP();
            core::Settings().Mutate([&](TotalAllData& s) {
                if (s.LocalServer.IP.empty()) s.LocalServer.IP = ip;
            });
        }
        if (heartbeatOK_.load() && (serverSelected.load() || SelectedName().empty())) {
            if (!sleep(timings_.dcIdleCheck)) return;
            continue;
        }
        std::string message;
        if (auto s = PostConnectDataServer(candidate, &message); !s) {
            if (message == "name exist!") {
                qvlog::Info("---------------name:{} exist", candidate);
                if (!StartsWith(candidate, kOfficialPrefix))
                    candidate = fmt::format("N{}{}", NowUnix(), machineID_);
            }
            dataCenterRegistered_ = false;
            if (!sleep(timings_.dcRegisterRetry)) return;
            continue;
        }
        if (candidate != LocalName()) {
            auto s = core::Settings().Update(&TotalAllData::LocalServer,
                                             [&](core::LocalServer& l) { l.Name = candidate; });
            if (!s) {
                qvlog::Error("UpdateDBByOne LocalServer error");
                return;
            }
        }
        dataCenterRegistered_ = true;
        if (const auto selected = SelectedName(); !selected.empty()) {
            if (!sleep(timings_.dcSelectPause)) return;
            std::lock_guard lock(selectionMutex_);
            // The user may have left or changed the relay during the pause.
            if (SelectedName() == selected) {
                const auto [ip, port] = core::Settings().Read([](const TotalAllData& s) {
                    return std::pair(s.SelectServer.IP, s.SelectServer.Port);
                });
                if (auto s = SelectServerLocked(selected); !s)
                    qvlog::Error("----------------------select server([{}]{}:{}) failed({})",
                                 selected, ip, port, s.error().message);
                else
                    qvlog::Info("----------------------select server([{}]{}:{}) success",
                                selected, ip, port);
            }
        }
        if (!sleep(timings_.dcRegisterAgain)) return;
    }
}

void DataCenter::SendHBToDataServer(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!dataCenterRegistered_.load()) {
            if (!clock_.SleepFor(timings_.dcRegisteredPoll, stop)) return;
            continue;
        }
        const bool ok = SendHeartbeat();
        if (!clock_.SleepFor(ok ? timings_.dcHeartbeat : timings_.dcHeartbeatRetry, stop)) return;
    }
}

void DataCenter::PeriodCheckMappingStatus(std::stop_token stop) {
    while (clock_.SleepFor(timings_.dcMappingCheck, stop))
        client::PeroidCheckAllMapping();
}

DataCenter& DataServer() {
    // Never destroyed: its loops run until the process ends, and an exit must not wait
    // for a request in flight.
    static DataCenter* const client =
        new DataCenter(platform::SystemClock(), ProcessRelayTimings(), core::MachineID());
    return *client;
}

void InitDataCenter(std::stop_token) {
    (void)core::MachineID();
    DataServer().Start();
}

Status UpdateLocalServer(bool retry) {
    return DataServer().UpdateLocalServer(retry);
}

Result<std::string> GetServerList(std::string_view mode, std::string_view selectName) {
    return DataServer().GetServerList(mode, selectName);
}

Status SelectServer(std::string_view name) {
    return DataServer().SelectServer(name);
}

Status UnSelectServer(bool force) {
    return DataServer().UnSelectServer(force);
}

std::string RegistryTips() {
    return DataServer().RegistryTips();
}

void ClearRegistryKey() {
    DataServer().ClearRegistryKey();
}

namespace {
const core::StartStepRegistrar startStep("InitDataCenter", InitDataCenter);
}  // namespace

}  // namespace qvhub::relay::dataserver
