#include "core/settings_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvhub::core {
namespace db_detail {

std::string ValidUtf8(const std::string& text) {
    const auto quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}
namespace {

sqlite3* Db(void* p) {
    return static_cast<sqlite3*>(p);
}

// Table and column names come from the field tables, never from outside input; they
// are quoted all the same.
std::string Quoted(std::string_view name) {
    std::string out = "\"";
    for (char c : name)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    void Bind(int i, std::string_view text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    int Step() { return sqlite3_step(stmt_); }
    std::int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string Text(int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

Status Exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        return Fail("{}", text);
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<Session>> Session::Open(const std::filesystem::path& file) {
    // Created owner-only before SQLite sees it: the file holds password digests and keys.
    // SQLite gives its journal the same rights.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("open {}: {}", file.string(), std::strerror(errno));
    ::close(fd);
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return Fail("{}", text);
    }
    sqlite3_busy_timeout(db, 1000);  // another opener holds the file lock: wait one second
    std::unique_ptr<Session> s(new Session(db));
    if (auto b = s->Begin(); !b) return std::unexpected(b.error());
    return s;
}

Session::~Session() {
    if (inTransaction_) Exec(Db(db_), "ROLLBACK");
    sqlite3_close(Db(db_));
}

std::string Session::ErrorText() const {
    return sqlite3_errmsg(Db(db_));
}

Status Session::Begin() {
    if (auto s = Exec(Db(db_), "BEGIN IMMEDIATE"); !s) return s;
    inTransaction_ = true;
    return {};
}

Status Session::Commit() {
    if (auto s = Exec(Db(db_), "COMMIT"); !s) return s;
    inTransaction_ = false;
    return {};
}

Result<bool> Session::TableExists(const TableInfo& t) {
    Statement st(Db(db_), "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    if (!st.ok()) return Fail("{}", ErrorText());
    st.Bind(1, t.table);
    int rc = st.Step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail("{}", ErrorText());
}

Status Session::EnsureTable(const TableInfo& t) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + Quoted(t.table) +
                      " (id INTEGER PRIMARY KEY AUTOINCREMENT, data TEXT NOT NULL";
    for (const auto& c : t.columns)
        sql += ", " + Quoted(c.name) + " TEXT";
    sql += ")";
    if (auto s = Exec(Db(db_), sql); !s) return s;
    for (const auto& c : t.columns) {
        std::string index = std::string(t.table) + "_" + std::string(c.name);
        if (auto s = Exec(Db(db_), std::string("CREATE ") + (c.unique ? "UNIQUE " : "") +
                                       "INDEX IF NOT EXISTS " + Quoted(index) + " ON " +
                                       Quoted(t.table) + " (" + Quoted(c.name) + ")");
            !s)
            return s;
    }
    return {};
}

Result<std::optional<std::string>> Session::Get(const TableInfo& t, std::int64_t id) {
    auto exists = TableExists(t);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::optional<std::string>();
    Statement st(Db(db_), "SELECT data FROM " + Quoted(t.table) + " WHERE id=?");
    if (!st.ok()) return Fail("{}", ErrorText());
    st.Bind(1, id);
    int rc = st.Step();
    if (rc == SQLITE_ROW) return std::optional<std::string>(st.Text(0));
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    return Fail("{}", ErrorText());
}

Result<std::vector<Row>> Session::All(const TableInfo& t) {
    std::vector<Row> rows;
    auto exists = TableExists(t);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return rows;
    Statement st(Db(db_), "SELECT id, data FROM " + Quoted(t.table) + " ORDER BY id");
    if (!st.ok()) return Fail("{}", ErrorText());
    for (;;) {
        int rc = st.Step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return Fail("{}", ErrorText());
        rows.push_back({st.Int(0), st.Text(1)});
    }
    return rows;
}

Result<std::optional<std::int64_t>> Session::FindByColumn(const TableInfo& t,
                                                          std::string_view column,
                                                          std::string_view value) {
    auto exists = TableExists(t);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::optional<std::int64_t>();
    Statement st(Db(db_), "SELECT id FROM " + Quoted(t.table) + " WHERE " + Quoted(column) +
                              "=? ORDER BY id LIMIT 1");
    if (!st.ok()) return Fail("{}", ErrorText());
    st.Bind(1, value);
    int rc = st.Step();
    if (rc == SQLITE_ROW) return std::optional<std::int64_t>(st.Int(0));
    if (rc == SQLITE_DONE) return std::optional<std::int64_t>();
    return Fail("{}", ErrorText());
}

Result<std::int64_t> Session::Put(const TableInfo& t, std::int64_t id, const std::string& json,
                                  const std::vector<std::string>& columnValues) {
    if (auto s = EnsureTable(t); !s) return std::unexpected(s.error());
    std::string cols = "data";
    std::string marks = "?";
    std::string updates = "data=excluded.data";
    for (const auto& c : t.columns) {
        cols += ", " + Quoted(c.name);
        marks += ", ?";
        updates += ", " + Quoted(c.name) + "=excluded." + Quoted(c.name);
    }
    std::string sql;
    if (id == 0) {
        sql = "INSERT INTO " + Quoted(t.table) + " (" + cols + ") VALUES (" + marks + ")";
    } else {
        // An upsert on the id only: a unique value held by another record is refused,
        // never replaced.
        sql = "INSERT INTO " + Quoted(t.table) + " (id, " + cols + ") VALUES (?, " + marks +
              ") ON CONFLICT(id) DO UPDATE SET " + updates;
    }
    Statement st(Db(db_), sql);
    if (!st.ok()) return Fail("{}", ErrorText());
    int i = 1;
    if (id != 0) st.Bind(i++, id);
    st.Bind(i++, json);
    for (const auto& v : columnValues)
        st.Bind(i++, v);
    if (st.Step() != SQLITE_DONE) return Fail("{}", ErrorText());
    return id != 0 ? id : sqlite3_last_insert_rowid(Db(db_));
}

Status Session::Delete(const TableInfo& t, std::int64_t id) {
    Statement st(Db(db_), "DELETE FROM " + Quoted(t.table) + " WHERE id=?");
    if (!st.ok()) return Fail("{}", ErrorText());
    st.Bind(1, id);
    if (st.Step() != SQLITE_DONE) return Fail("{}", ErrorText());
    return {};
}

}  // namespace db_detail

Result<SettingsDb::Op> SettingsDb::Open() {
    Op op{std::unique_lock(configDBLock_), nullptr};
    auto s = db_detail::Session::Open(file_);
    if (!s) return Fail("打开数据库失败: {}", s.error());
    op.session = std::move(*s);
    return op;
}

namespace {

// Saves one single-record section with id 1 and logs the outcome under `name`.
template <StoredRecord T>
void SaveSingle(SettingsDb& db, T record, std::string_view name, bool failureAsInfo = false) {
    record.Index = 1;
    if (auto s = db.UpdateDBByOne(record); s) {
        qvlog::Info("保存 {} 成功", name);
    } else if (failureAsInfo) {
        qvlog::Info("保存 {} 失败: {}", name, s.error());
    } else {
        qvlog::Error("保存 {} 失败: {}", name, s.error());
    }
}

template <StoredRecord T>
void SaveList(SettingsDb& db, const List<T>& list, std::string_view name) {
    std::string_view field;
    ForEachField<T>([&](const auto& f) {
        if (f.role == Role::Unique && field.empty()) field = f.name;
    });
    for (std::size_t i = 0; i < list.size(); ++i) {
        T e = list[i];
        std::string value;
        FieldTextByName(e, field, &value);
        if (auto s = db.AddDBByField(e, field, value); s)
            qvlog::Info("保存index:{}, {} 成功", i, name);
        else
            qvlog::Error("保存index:{}, {} 失败: {}", i, name, s.error());
    }
}

template <StoredRecord T>
void LoadSingle(SettingsDb& db, T& into, std::string_view name, bool failureAsInfo = false) {
    auto r = db.LoadOne<T>();
    if (r) {
        into = std::move(*r);
        qvlog::Info("Loaded {} successfully", name);
    } else if (failureAsInfo) {
        qvlog::Info("Loading {} failed: {}, using default values", name, r.error());
    } else {
        qvlog::Warning("Loading {} failed: {}, using default values", name, r.error());
    }
}

template <StoredRecord T>
void LoadList(SettingsDb& db, List<T>& into, std::string_view name) {
    auto r = db.LoadAll<T>();
    if (r) {
        into = std::move(*r);
        qvlog::Info("Loaded {} {} items successfully", into.size(), name);
    } else {
        qvlog::Warning("Loading {} failed: {}, using default values", name, r.error());
    }
}

// Checks that the file opens (it is created when missing).
Status Probe(SettingsDb& db) {
    auto r = db.LoadOne<ProHeader>();
    if (!r && r.error().message.starts_with("打开数据库失败")) return std::unexpected(r.error());
    return {};
}

// Keeps the configuration file out of the start-time fills: it is written once the live
// record has been loaded.
class QuietSaves {
  public:
    explicit QuietSaves(SettingsDb& db) : db_(db), hook_(db.TakeSavedHook()) {}
    ~QuietSaves() { db_.SetSavedHook(std::move(hook_)); }
    QuietSaves(const QuietSaves&) = delete;
    QuietSaves& operator=(const QuietSaves&) = delete;

  private:
    SettingsDb& db_;
    std::function<void()> hook_;
};

}  // namespace

Status SaveAdminData(SettingsDb& db, TotalAllData d) {
    QuietSaves quiet(db);
    std::fputs("------------------SaveAdminData--------------------\n", stdout);
    if (auto s = Probe(db); !s) {
        qvlog::Error("load settings database failed: {}", s.error());
        return s;
    }
    SaveSingle(db, d.BasicData, "BasicData");
    SaveSingle(db, d.LocalServer, "LocalServer");
    SaveSingle(db, d.SelectServer, "SelectServer", true);
    SaveSingle(db, d.LogData, "LogData");
    SaveSingle(db, d.ProxyData, "ProxyData");
    SaveSingle(db, d.Socks5Data, "Socks5Data");
    SaveList(db, d.MappingData, "MappingData");
    SaveList(db, d.UserInfo, "UserInfo");
    SaveSingle(db, d.DavData, "DavData");
    SaveSingle(db, d.BRServer, "BRServer");
    SaveList(db, d.P2PClient, "P2PClient");
    SaveSingle(db, d.P2PServer, "P2PServer");
    SaveSingle(db, d.ServerConfig, "ServerConfig");
    SaveSingle(db, d.DNSConfig, "DNSConfig");
    SaveSingle(db, d.TunnelClient, "TunnelClient");
    SaveSingle(db, d.TunnelServer, "TunnelServer");
    SaveSingle(db, d.LocalTunnelClient, "LocalTunnelClient");
    SaveSingle(db, d.LocalTunnelServer, "LocalTunnelServer");
    SaveSingle(db, d.GSyncConfig, "GSyncConfig");
    SaveSingle(db, d.ProHeader, "ProHeader");
    SaveList(db, d.WCConfig, "WCConfig");
    SaveList(db, d.OfficialInfo, "OfficialInfo");
    SaveSingle(db, d.ModuleUnload, "ModuleUnload");
    std::fputs("------------------SaveAdminData End--------------------\n", stdout);
    std::fflush(stdout);
    return {};
}

Status LoadAdminData(SettingsDb& db, TotalAllData& live) {
    qvlog::Info("------------------LoadAdminData--------------------");
    if (auto s = Probe(db); !s) {
        std::printf("load settings database failed: %s\n", s.error().message.c_str());
        qvlog::Error("load settings database failed: {}", s.error());
        return s;
    }
    LoadSingle(db, live.BasicData, "BasicData");
    LoadSingle(db, live.LocalServer, "LocalServer");
    LoadSingle(db, live.SelectServer, "SelectServer");
    LoadSingle(db, live.LogData, "LogData");
    LoadSingle(db, live.ProxyData, "ProxyData");
    LoadSingle(db, live.Socks5Data, "Socks5Data", true);
    LoadList(db, live.MappingData, "MappingData");
    LoadList(db, live.UserInfo, "userInfo");
    LoadSingle(db, live.DavData, "DavData");
    LoadSingle(db, live.BRServer, "brServerConfig");
    LoadList(db, live.P2PClient, "P2PClient");
    LoadSingle(db, live.P2PServer, "p2pServer");
    LoadSingle(db, live.ServerConfig, "serverConfig", true);
    LoadSingle(db, live.DNSConfig, "dnsConfig");
    LoadSingle(db, live.TunnelClient, "tunnelClient");
    LoadSingle(db, live.TunnelServer, "tunnelServer");
    LoadSingle(db, live.LocalTunnelClient, "localTunnelClient");
    LoadSingle(db, live.LocalTunnelServer, "localTunnelServer");
    LoadSingle(db, live.GSyncConfig, "gSyncConfig");
    LoadSingle(db, live.ProHeader, "proHeader");
    LoadList(db, live.OfficialInfo, "OfficialInfo");
    LoadList(db, live.WCConfig, "WCConfig");
    LoadSingle(db, live.ModuleUnload, "moduleUnload");
    LoadSingle(db, live.ReverseProxy, "reverseProxy");
    qvlog::Info("------------------LoadAdminData End--------------------");
    return {};
}

Status AppendStructData(SettingsDb& db, const TotalAllData& d) {
    QuietSaves quiet(db);
    if (auto s = Probe(db); !s) {
        std::printf("load settings database failed: %s\n", s.error().message.c_str());
        qvlog::Error("load settings database failed: {}", s.error());
        return s;
    }
    // Every single-record section, not only the local tunnel's: a file that exists but
    // lacks a section (an emptied file, an older version) would otherwise never get it.
    auto ensure = [&](const auto& section, std::string_view name) {
        using T = std::remove_cvref_t<decltype(section)>;
        auto r = db.LoadOne<T>();
        if (r || r.error().message != "not found") return;
        qvlog::Info("Loading {}: no stored record, saving the default", name);
        SaveSingle(db, section, name);
    };
    ensure(d.BasicData, "BasicData");
    ensure(d.LocalServer, "LocalServer");
    ensure(d.SelectServer, "SelectServer");
    ensure(d.LogData, "LogData");
    ensure(d.ProxyData, "ProxyData");
    ensure(d.Socks5Data, "Socks5Data");
    ensure(d.DavData, "DavData");
    ensure(d.BRServer, "BRServer");
    ensure(d.P2PServer, "P2PServer");
    ensure(d.ServerConfig, "ServerConfig");
    ensure(d.DNSConfig, "DNSConfig");
    ensure(d.TunnelClient, "TunnelClient");
    ensure(d.TunnelServer, "TunnelServer");
    ensure(d.LocalTunnelClient, "localTunnelClient");
    ensure(d.LocalTunnelServer, "localTunnelServer");
    ensure(d.ReverseProxy, "ReverseProxy");
    ensure(d.GSyncConfig, "GSyncConfig");
    ensure(d.ProHeader, "ProHeader");
    ensure(d.ModuleUnload, "ModuleUnload");
    return {};
}

Status LoadStormDB(SettingsDb& db, const TotalAllData& defaults, TotalAllData& live) {
    std::error_code ec;
    if (!std::filesystem::exists(db.File(), ec))
        if (auto s = SaveAdminData(db, defaults); !s) return s;
    if (auto s = AppendStructData(db, defaults); !s) return s;
    return LoadAdminData(db, live);
}

}  // namespace qvhub::core
