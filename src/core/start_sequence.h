#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/tmp_cleaner.h"
#include "platform/error.h"

namespace qvhub::core {

// How a start step runs: called and waited for, or started on a thread of its own.
enum class StepMode { Inline, Task };

struct StartStep {
    std::string_view name;
    StepMode mode;
};

// Names of the steps that the sequence runs itself; every other step is a start
// function that its module registers.
inline constexpr std::string_view kStepCleaner = "cleartmpStorage";
inline constexpr std::string_view kStepUpgradeLeftovers = "ClearUpgradeCacheFile";
inline constexpr std::string_view kStepTmpDir = "SetTMPDIR";
inline constexpr std::string_view kStepStartEntry = "SendUserLog";

// Every service, in the order the service starts them.
std::span<const StartStep> StartSteps();

// A start function. Tasks get the stop token of the sequence; the service never
// requests a stop, tests do.
using StartFunction = std::function<void(std::stop_token)>;

// Start functions by step name. Modules register theirs before the sequence runs.
class StartStepRegistry {
  public:
    // Fails for a name that is not a registrable step or that is registered already.
    Status Register(std::string_view name, StartFunction function);
    std::optional<StartFunction> Find(std::string_view name) const;

  private:
    mutable std::mutex startStepMutex_;
    std::map<std::string, StartFunction, std::less<>> functions_;
};

// The registry the service uses.
StartStepRegistry& GlobalStartSteps();

// Registers a start function in the service's registry when the object is constructed;
// a namespace-scope object in a module's own source registers that module's step. The
// object file must be linked in (a static library drops files nothing refers to).
struct StartStepRegistrar {
    StartStepRegistrar(std::string_view name, StartFunction function);
};

// The port-mapping client's and server's LoadConf: run by the start task right after the
// settings are loaded, before the web server and the sequence start; a failure ends the
// process. Modules register them by name; they run in name order.
using ConfLoader = std::function<Status()>;
struct MappingConfLoaderRegistrar {
    MappingConfLoaderRegistrar(std::string_view name, ConfLoader loader);
};
// Runs every registered loader; the first failure is answered.
Status RunMappingConfLoaders();

// What the sequence needs of modules that are wired in by the entry.
struct StartHooks {
    // TmpStorage and TmpStorageTime from the live settings; read on every cleaner pass.
    std::function<TmpStorageSettings()> tmpStorageSettings;
    // The user operation log's writer: level (0 debug .. 3 error), user name, text.
    std::function<void(int level, std::string_view user, std::string_view text)> sendUserLog;
    // The program's folder that the cleaner never touches; its own folder when empty.
    std::filesystem::path programDir;
};

// Runs the steps in order. A step without a function (a registry entry or a hook) is
// logged at debug level and skipped. The tasks it starts are owned by this object:
// destroying it requests a stop and joins them.
class StartSequence {
  public:
    StartSequence(const StartStepRegistry& registry, StartHooks hooks);
    ~StartSequence();
    StartSequence(const StartSequence&) = delete;
    StartSequence& operator=(const StartSequence&) = delete;

    // Returns once every inline step is done; tasks go on running.
    void Run();
    void RequestStop() { stop_.request_stop(); }

  private:
    std::optional<StartFunction> FunctionOf(std::string_view name) const;

    const StartStepRegistry& registry_;
    StartHooks hooks_;
    std::stop_source stop_;
    std::vector<std::jthread> tasks_;
};

// The service's start sequence on the global registry. Its tasks run until the process
// ends and are never joined, so an exit never waits for a service that never returns.
void StartService(StartHooks hooks);

}  // namespace qvhub::core
