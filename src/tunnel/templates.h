#pragma once

// The tunnel server's templates: the table (token -> TemplateConfig), the clients
// connected under each template, the usage they report, the quota answers and the policy
// pushes. No sockets here: a connected client is a TemplateSink whose calls never wait
// (they queue frames), and the record is saved through a TemplateStore, so a failing
// store can be tested.
//
// Lock order: templateSaveMutex_, then templateLock_, then the store's own locks. The
// server's handler lock is never taken while templateLock_ is held: sinks' ApplyLimits
// and Close run after it is released.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/settings_record.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "tunnel/frame.h"

namespace qvhub::tunnel {

// The pair every operation behind a web handler answers: code 0 or 1 and a message.
struct OpAnswer {
    int code = 0;
    std::string message;
    bool operator==(const OpAnswer&) const = default;
};

// The default template of a first start.
core::TemplateConfig DefaultTemplate();

Policy PolicyOf(const core::TemplateConfig& t);

class TemplateSink {
  public:
    virtual ~TemplateSink() = default;
    virtual void SendPolicy(const Policy& policy) = 0;
    // The template changed: take over its limits; `expiredNow` sets the check flag.
    virtual void ApplyLimits(const core::TemplateConfig& t, bool expiredNow) = 0;
    // The template was deleted.
    virtual void Close() = 0;
};
using SinkPtr = std::shared_ptr<TemplateSink>;

class TemplateStore {
  public:
    virtual ~TemplateStore() = default;
    // Saves the tunnel server record with `table` as its templates, after `change` has
    // set the record's other fields.
    virtual Status Save(const core::Map<core::TemplateConfig>& table,
                        const std::function<void(core::TunnelServer&)>& change) = 0;
    // The record's name in log lines.
    virtual std::string_view RecordName() const { return "TunnelServer"; }
};

// The live settings' tunnel server section.
TemplateStore& SettingsTemplateStore();
// The local tunnel's server section (the same shape).
TemplateStore& SettingsLocalTemplateStore();

struct TemplateValues {
    std::string token;
    std::string remark;
    std::string portScope;
    std::uint32_t uploadSpeed = 0;
    std::uint32_t downloadSpeed = 0;
    std::uint16_t mappingNum = 0;
    std::uint16_t totalConnectNum = 0;
    std::int64_t validTime = 0;
    std::uint64_t totalSize = 0;
};

enum class Admission { Admitted, NoTemplate, Stopped, Limit };

struct UsageAnswer {
    int exceeded = 0;  // 1 yes, 0 no, -1 no template
    int expired = 0;
    bool operator==(const UsageAnswer&) const = default;
};

class Templates {
  public:
    Templates(TemplateStore& store, platform::Clock& clock);
    ~Templates();
    Templates(const Templates&) = delete;
    Templates& operator=(const Templates&) = delete;

    // At start: the stored table (connection counts start from 0), the default template
    // when it is empty. Nothing is saved.
    void Load(core::Map<core::TemplateConfig> table);

    std::optional<core::TemplateConfig> Find(const std::string& token) const;
    // Checks and enters a client as one step, so two admissions never pass one limit;
    // `admitted` gets the template's values. An admitted client gets its policy frame.
    Admission Admit(const std::string& token, const std::string& address, const SinkPtr& sink,
                    core::TemplateConfig* admitted = nullptr);
    // Removes the client when the set still holds this very sink; the rest get a policy.
    bool RemoveConnect(const std::string& token, const std::string& address,
                       const TemplateSink* sink);
    bool UpdateAll(const std::string& token);

    // Adds relayed bytes in memory and answers the quota from the current values.
    UsageAnswer Count(const std::string& token, std::uint64_t bytes);
    // A usage report: a policy to every client now, the save on the saver thread.
    void Report(const std::string& token);

    OpAnswer Add(const TemplateValues& v);
    OpAnswer Update(const TemplateValues& v);
    OpAnswer Stop(const std::string& token);
    OpAnswer Delete(const std::string& token);

    std::vector<core::TemplateConfig> List() const;  // by token
    // Saves the server record with the current table (the server's own fields changed by
    // `change`); restores nothing in the table.
    Status SaveRecord(const std::function<void(core::TunnelServer&)>& change);
    std::string_view RecordName() const { return store_.RecordName(); }
    // Waits until the reports' saves are written (tests, orderly ends).
    void Flush();

  private:
    bool UpdateAllLocked(const std::string& token);
    Status SaveLocked();
    void SaverLoop(std::stop_token stop);

    TemplateStore& store_;
    platform::Clock& clock_;
    std::mutex templateSaveMutex_;  // one save at a time, so the newest table lands last
    mutable std::mutex templateLock_;  // guards table_ and connections_
    core::Map<core::TemplateConfig> table_;
    std::map<std::string, std::map<std::string, SinkPtr>> connections_;

    std::mutex saverMutex_;  // guards savePending_, saving_
    std::condition_variable_any saverWake_;
    std::condition_variable saverIdle_;
    bool savePending_ = false;
    bool saving_ = false;
    std::jthread saver_;
};

}  // namespace qvhub::tunnel
