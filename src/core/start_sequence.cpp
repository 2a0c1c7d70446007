#include "core/start_sequence.h"

#include <array>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/version.h"

namespace qvhub::core {
namespace {

using enum StepMode;

// The one order of the start. Steps of the tunnel modules that share a function name
// carry their module's name in front.
constexpr std::array<StartStep, 23> kStartSteps = {{
    {kStepCleaner, Task},
    {kStepUpgradeLeftovers, Inline},
    {kStepTmpDir, Inline},
    {"LoadLink", Inline},
    {"LoadCollect", Inline},
    {"LoadUserLogDB", Inline},
    {"InitDataCenter", Inline},
    {"InitWebdav", Task},
    {"StartQVSService", Task},
    {"tunnel.StartServer", Task},
    {"localTunnel.StartServer", Task},
    {"tunnel.InitClient", Task},
    {"localTunnel.InitClient", Task},
    {"InitHttpsService", Inline},
    {"StartQVMap", Task},
    {"MainStartSocks5Service", Task},
    {"InitBrServer", Task},
    {"InitP2PService", Inline},
    {"InitFileSync", Inline},
    {"InitDns", Task},
    {"InitWFS", Task},
    {"InitReverseProxy", Task},
    {kStepStartEntry, Inline},
}};

bool BuiltIn(std::string_view name) {
    return name == kStepCleaner || name == kStepUpgradeLeftovers || name == kStepTmpDir ||
           name == kStepStartEntry;
}

bool Registrable(std::string_view name) {
    if (BuiltIn(name)) return false;
    for (const auto& step : kStartSteps)
        if (step.name == name) return true;
    return false;
}

}  // namespace

std::span<const StartStep> StartSteps() {
    return kStartSteps;
}

Status StartStepRegistry::Register(std::string_view name, StartFunction function) {
    if (!Registrable(name)) return Fail("start step {} does not exist", name);
    if (!function) return Fail("start step {} has no function", name);
    std::lock_guard lock(startStepMutex_);
    if (!functions_.emplace(std::string(name), std::move(function)).second)
        return Fail("start step {} is registered already", name);
    return {};
}

std::optional<StartFunction> StartStepRegistry::Find(std::string_view name) const {
    std::lock_guard lock(startStepMutex_);
    if (auto it = functions_.find(name); it != functions_.end()) return it->second;
    return std::nullopt;
}

StartStepRegistry& GlobalStartSteps() {
    static StartStepRegistry registry;
    return registry;
}

StartStepRegistrar::StartStepRegistrar(std::string_view name, StartFunction function) {
    if (auto status = GlobalStartSteps().Register(name, std::move(function)); !status)
        qvlog::Error("{}", status.error());
}

namespace {
std::mutex confLoaderMutex;  // guards ConfLoaders()
std::map<std::string, ConfLoader, std::less<>>& ConfLoaders() {
    static std::map<std::string, ConfLoader, std::less<>> loaders;
    return loaders;
}
}  // namespace

MappingConfLoaderRegistrar::MappingConfLoaderRegistrar(std::string_view name, ConfLoader loader) {
    std::lock_guard lock(confLoaderMutex);
    ConfLoaders().insert_or_assign(std::string(name), std::move(loader));
}

Status RunMappingConfLoaders() {
    std::map<std::string, ConfLoader, std::less<>> loaders;
    {
        std::lock_guard lock(confLoaderMutex);
        loaders = ConfLoaders();
    }
    for (const auto& [name, loader] : loaders)
        if (auto s = loader(); !s) return s;
    return {};
}

StartSequence::StartSequence(const StartStepRegistry& registry, StartHooks hooks)
    : registry_(registry), hooks_(std::move(hooks)) {}

StartSequence::~StartSequence() {
    stop_.request_stop();
    tasks_.clear();  // joins
}

std::optional<StartFunction> StartSequence::FunctionOf(std::string_view name) const {
    if (name == kStepUpgradeLeftovers) return [](std::stop_token) { ClearUpgradeCacheFile(); };
    if (name == kStepCleaner) {
        if (!hooks_.tmpStorageSettings) return std::nullopt;
        TmpCleanerOptions options{
            .settings = hooks_.tmpStorageSettings, .now = {}, .programDir = hooks_.programDir};
        return [options](std::stop_token stop) { cleartmpStorage(stop, options); };
    }
    if (name == kStepTmpDir) {
        if (!hooks_.tmpStorageSettings) return std::nullopt;
        // TMPDIR itself is set by the settings part of the start, before any thread that
        // may read the environment runs; setenv beside running threads is undefined.
        return [](std::stop_token) {};
    }
    if (name == kStepStartEntry) {
        if (!hooks_.sendUserLog) return std::nullopt;
        return [send = hooks_.sendUserLog](std::stop_token) {
            send(1, "admin", fmt::format("===app start, version {}===", serviceVersion));
        };
    }
    return registry_.Find(name);
}

void StartSequence::Run() {
    for (const auto& step : kStartSteps) {
        auto function = FunctionOf(step.name);
        if (!function) {
            qvlog::Debug("start step {} is not available, skipped", step.name);
            continue;
        }
        if (step.mode == Inline) {
            (*function)(stop_.get_token());
            continue;
        }
        // A task that fails takes only its own service down.
        tasks_.emplace_back(
            [name = step.name, fn = std::move(*function), token = stop_.get_token()] {
                try {
                    fn(token);
                } catch (const std::exception& e) {
                    qvlog::Error("start step {} failed: {}", name, e.what());
                } catch (...) {
                    qvlog::Error("start step {} failed", name);
                }
            });
    }
}

void StartService(StartHooks hooks) {
    // Never destroyed: the tasks run until the process ends, and an exit must not wait
    // for them.
    static StartSequence* const sequence = new StartSequence(GlobalStartSteps(), std::move(hooks));
    static std::once_flag once;
    std::call_once(once, [] { sequence->Run(); });
}

}  // namespace qvhub::core
