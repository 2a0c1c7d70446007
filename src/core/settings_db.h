#pragma once

// The settings database, conf/qvhub-config.db on SQLite: one table per section type,
// each record stored as its JSON form under its id. List elements get ids from the
// table's sequence (AUTOINCREMENT, so a deleted id is never handed out again); unique
// and indexed fields have columns and indexes of their own. Every operation opens the
// file, runs as one transaction under `configDBLock`, calls the saved-hook (which
// rewrites the configuration file) when it succeeded, and closes the file again.
//
// Lock order: the settings store's lock, then `configDBLock`, then the configuration
// file's lock. The saved-hook runs with `configDBLock` held.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/settings_json.h"
#include "platform/error.h"

namespace qvhub::core {

namespace db_detail {

struct IndexColumn {
    std::string_view name;  // the field's name, also the column's
    bool unique = false;
};

struct TableInfo {
    std::string_view table;
    bool list = false;
    std::vector<IndexColumn> columns;
};

template <StoredRecord T>
const TableInfo& TableOf() {
    static const TableInfo info = [] {
        TableInfo t{Schema<T>::kTable, IsListRecord<T>(), {}};
        ForEachField<T>([&](const auto& f) {
            if (f.role == Role::Unique || f.role == Role::Indexed)
                t.columns.push_back({f.name, f.role == Role::Unique});
        });
        return t;
    }();
    return info;
}

// Invalid UTF-8 (a percent-decoded "%FF" in a name) is stored as U+FFFD, as the
// configuration file stores it, rather than failing every later save of the section.
std::string ValidUtf8(const std::string& text);

template <StoredRecord T>
std::string EncodeRow(const T& record) {
    return ToJson(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Column values the same way, so that a look-up by column finds what the row holds.
template <StoredRecord T>
std::vector<std::string> ColumnValues(const T& record) {
    std::vector<std::string> out;
    for (const auto& c : TableOf<T>().columns) {
        std::string v;
        FieldTextByName(record, c.name, &v);
        out.push_back(ValidUtf8(v));
    }
    return out;
}

template <StoredRecord T>
std::int32_t& IdOf(T& record) {
    return record.Index;
}

struct Row {
    std::int64_t id = 0;
    std::string json;
};

// One open database file inside one transaction; SQL is fixed text with bound values.
class Session {
  public:
    static Result<std::unique_ptr<Session>> Open(const std::filesystem::path& file);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Status Begin();
    Status Commit();

    Result<std::optional<std::string>> Get(const TableInfo& t, std::int64_t id);
    Result<std::vector<Row>> All(const TableInfo& t);
    // The id of the first record whose column holds the value.
    Result<std::optional<std::int64_t>> FindByColumn(const TableInfo& t, std::string_view column,
                                                     std::string_view value);
    // Inserts (id 0: the next id of the table's sequence) or replaces; returns the id.
    Result<std::int64_t> Put(const TableInfo& t, std::int64_t id, const std::string& json,
                             const std::vector<std::string>& columnValues);
    Status Delete(const TableInfo& t, std::int64_t id);
    Result<bool> TableExists(const TableInfo& t);

  private:
    explicit Session(void* db) : db_(db) {}
    Status EnsureTable(const TableInfo& t);
    std::string ErrorText() const;
    void* db_;  // sqlite3*
    bool inTransaction_ = false;
};

template <StoredRecord T>
Result<T> DecodeRow(const Row& row) {
    T out;
    DecodeReport report;
    std::string syntax;
    if (!DecodeText(row.json, out, report, &syntax)) return Fail("{}", syntax);
    if (!report.ok()) return Fail("{}", report.problems().front());
    IdOf(out) = static_cast<std::int32_t>(row.id);
    return out;
}

}  // namespace db_detail

class SettingsDb {
  public:
    // onSaved runs after every successful save, with the database lock held.
    explicit SettingsDb(std::filesystem::path file, std::function<void()> onSaved = {})
        : file_(std::move(file)), onSaved_(std::move(onSaved)) {}

    const std::filesystem::path& File() const { return file_; }
    // Only while no operation runs (at start, or under the settings store's write lock).
    void SetFile(std::filesystem::path file) { file_ = std::move(file); }
    void SetSavedHook(std::function<void()> onSaved) { onSaved_ = std::move(onSaved); }
    std::function<void()> TakeSavedHook() { return std::exchange(onSaved_, {}); }

    // Saves a single-record section under its id (insert or replace).
    template <StoredRecord T>
    Status UpdateDBByOne(const T& record);

    // Adds a list element unless one whose `field` equals `value` exists; an element
    // with id 0 gets the next id, written back into `record`.
    template <StoredRecord T>
    Status AddDBByField(T& record, std::string_view field, std::string_view value);

    // Requires an element whose `field` equals `value`, then saves `record` under its
    // own id.
    template <StoredRecord T>
    Status UpdateDBByField(const T& record, std::string_view field, std::string_view value);

    // Deletes the element whose `field` equals `value`.
    template <StoredRecord T>
    Status DeleteDBByField(std::string_view field, std::string_view value);

    // Reads: the record with id 1 of a single-record section (an error "not found" when
    // there is none); all elements of a list section in ascending id order.
    template <StoredRecord T>
    Result<T> LoadOne();
    template <StoredRecord T>
    Result<List<T>> LoadAll();

  private:
    struct Op {
        std::unique_lock<std::mutex> lock;
        std::unique_ptr<db_detail::Session> session;
    };
    // Takes configDBLock and opens the file; "打开数据库失败: %v" on failure.
    Result<Op> Open();
    void Saved() {
        if (onSaved_) onSaved_();
    }
    // Writes the record under its own id, commits and rewrites the configuration file.
    template <StoredRecord T>
    Status StoreUnderId(db_detail::Session& s, const db_detail::TableInfo& t, const T& record);
    // The id of the first element whose field's text equals value, or none.
    template <StoredRecord T>
    Result<std::optional<std::int64_t>> Find(db_detail::Session& s, std::string_view field,
                                             std::string_view value);

    std::filesystem::path file_;
    std::function<void()> onSaved_;
    std::mutex configDBLock_;  // held from the open of the file to its close
};

template <StoredRecord T>
Result<std::optional<std::int64_t>> SettingsDb::Find(db_detail::Session& s, std::string_view field,
                                                     std::string_view value) {
    const auto& t = db_detail::TableOf<T>();
    // Stored texts hold valid UTF-8 only; the key is compared in the same form.
    const std::string wanted = db_detail::ValidUtf8(std::string(value));
    for (const auto& c : t.columns)
        if (c.name == field) return s.FindByColumn(t, field, wanted);
    auto rows = s.All(t);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
        auto rec = db_detail::DecodeRow<T>(row);
        if (!rec) return std::unexpected(rec.error());
        std::string text;
        FieldTextByName(*rec, field, &text);
        if (text == wanted) return std::optional<std::int64_t>(row.id);
    }
    return std::optional<std::int64_t>();
}

template <StoredRecord T>
Status SettingsDb::StoreUnderId(db_detail::Session& s, const db_detail::TableInfo& t,
                                const T& record) {
    if (auto r = s.Put(t, record.Index, db_detail::EncodeRow(record), db_detail::ColumnValues(record)); !r)
        return Fail("更新失败: {}", r.error());
    if (auto c = s.Commit(); !c) return Fail("更新失败: {}", c.error());
    Saved();
    return {};
}

template <StoredRecord T>
Status SettingsDb::UpdateDBByOne(const T& record) {
    static_assert(!IsListRecord<T>(), "list elements are saved by field");
    qvlog::Debug("UpdateDBByOne {}", Schema<T>::kTable);
    auto op = Open();
    if (!op) return Fail("加载DB失败:{}", op.error());
    auto& s = *op->session;
    const auto& t = db_detail::TableOf<T>();
    if (record.Index == 0) return Fail("更新失败: {}", "id must not be zero");
    return StoreUnderId(s, t, record);
}

template <StoredRecord T>
Status SettingsDb::AddDBByField(T& record, std::string_view field, std::string_view value) {
    qvlog::Debug("AddDBByField {} {}={}", Schema<T>::kTable, field, value);
    auto op = Open();
    if (!op) return Fail("数据库初始化失败: {}", op.error());
    auto& s = *op->session;
    if (!FieldTextByName(record, field, nullptr)) return Fail("结构体不存在字段: {}", field);
    auto found = Find<T>(s, field, value);
    if (!found) return Fail("查询失败: {}", found.error());
    if (*found) return Fail("{}={} 的记录已存在", field, value);
    const auto& t = db_detail::TableOf<T>();
    T copy = record;
    auto id = s.Put(t, copy.Index, db_detail::EncodeRow(copy), db_detail::ColumnValues(copy));
    if (!id) return Fail("添加失败: {}", id.error());
    if (copy.Index == 0) {
        copy.Index = static_cast<std::int32_t>(*id);
        if (auto r = s.Put(t, *id, db_detail::EncodeRow(copy), db_detail::ColumnValues(copy)); !r)
            return Fail("添加失败: {}", r.error());
    }
    if (auto c = s.Commit(); !c) return Fail("添加失败: {}", c.error());
    record.Index = copy.Index;
    Saved();
    return {};
}

template <StoredRecord T>
Status SettingsDb::UpdateDBByField(const T& record, std::string_view field,
                                   std::string_view value) {
    qvlog::Debug("UpdateDBByField {} {}={}", Schema<T>::kTable, field, value);
    auto op = Open();
    if (!op) return Fail("加载DB失败:{}", op.error());
    auto& s = *op->session;
    if (!FieldTextByName(record, field, nullptr)) return Fail("字段 {} 不存在于结构体中", field);
    auto found = Find<T>(s, field, value);
    if (!found) return Fail("查询失败: {}", found.error());
    if (!*found) return Fail("{}={} 的记录不存在", field, value);
    const auto& t = db_detail::TableOf<T>();
    if (record.Index == 0 && !t.list) return Fail("更新失败: {}", "id must not be zero");
    return StoreUnderId(s, t, record);
}

template <StoredRecord T>
Status SettingsDb::DeleteDBByField(std::string_view field, std::string_view value) {
    qvlog::Debug("DeleteDBByField {} {}={}", Schema<T>::kTable, field, value);
    auto op = Open();
    if (!op) return Fail("加载DB失败: {}", op.error());
    auto& s = *op->session;
    if (!FieldTextByName(T{}, field, nullptr)) return Fail("字段 {} 不存在于结构体中", field);
    auto found = Find<T>(s, field, value);
    if (!found) return Fail("查询失败: {}", found.error());
    if (!*found) return Fail("{}={} 的记录不存在", field, value);
    if (auto r = s.Delete(db_detail::TableOf<T>(), **found); !r)
        return Fail("删除失败: {}", r.error());
    if (auto c = s.Commit(); !c) return Fail("删除失败: {}", c.error());
    Saved();
    return {};
}

template <StoredRecord T>
Result<T> SettingsDb::LoadOne() {
    auto op = Open();
    if (!op) return std::unexpected(op.error());
    auto json = op->session->Get(db_detail::TableOf<T>(), 1);
    if (!json) return std::unexpected(json.error());
    if (!*json) return Fail("not found");
    return db_detail::DecodeRow<T>({1, **json});
}

template <StoredRecord T>
Result<List<T>> SettingsDb::LoadAll() {
    auto op = Open();
    if (!op) return std::unexpected(op.error());
    auto rows = op->session->All(db_detail::TableOf<T>());
    if (!rows) return std::unexpected(rows.error());
    List<T> out;
    // A table that exists was filled once: its list reads as [], never as null.
    auto exists = op->session->TableExists(db_detail::TableOf<T>());
    if (!exists) return std::unexpected(exists.error());
    if (*exists) out.MarkFilled();
    for (const auto& row : *rows) {
        auto rec = db_detail::DecodeRow<T>(row);
        if (!rec) return std::unexpected(rec.error());
        out.push_back(std::move(*rec));
    }
    return out;
}

// Start-time operations on the whole record.

// First fill of a new database from the defaults; every section is logged, a failed
// one does not stop the others. Fails only when the file cannot be opened.
Status SaveAdminData(SettingsDb& db, TotalAllData defaults);

// Loads every stored section into `live`; a section that cannot be read stays as it was.
Status LoadAdminData(SettingsDb& db, TotalAllData& live);

// Adds the single-record sections the database lacks (an older or emptied file), from
// the defaults, with id 1.
Status AppendStructData(SettingsDb& db, const TotalAllData& defaults);

// At start: fills a missing database file from the defaults, adds missing sections and
// loads the database into `live`. An error means the database cannot be used and the
// service must end with exit code 1.
Status LoadStormDB(SettingsDb& db, const TotalAllData& defaults, TotalAllData& live);

}  // namespace qvhub::core
