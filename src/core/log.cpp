#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/log_batch.h"
#include "core/log_file.h"

namespace qvhub::core::qvlog {
namespace {

std::atomic<int> logLevel{static_cast<int>(Level::Debug)};

// logMutex guards the outputs and the file's queue below and serialises records, so
// concurrent records are written whole, one after another, and never while the outputs
// change.
std::mutex logMutex;
LogState::Output output = LogState::Output::None;
std::unique_ptr<LogFile> logFile;

// The file output writes outside the lock, one thread at a time: records that arrive
// meanwhile queue in pending and the writing thread takes them all with its next write,
// so busy threads neither wait for each other's writes nor make one system call each.
// Nothing waits for a timer: a record is on its way as soon as the write before it ends.
std::string pending;
std::string spare;           // the last written batch's buffer, kept for its capacity
bool writing = false;        // a thread is writing the file; logFile stays as it is
std::uint64_t queued = 0;    // records queued so far
std::uint64_t written = 0;   // records the file has taken so far
std::condition_variable writtenMoved;  // written grew or writing ended
// Mirrors output == File for threads that batch, which read it without the lock.
std::atomic<bool> fileOutput{false};

constexpr std::size_t kThreadBatchMax = 64 * 1024;
constexpr std::size_t kRecordMax = 16 * 1024;  // a record's message, before escaping

// The records a batching thread holds back; written when the thread ends at the latest.
struct ThreadBatch {
    bool on = false;
    std::string records;
    ~ThreadBatch();
};
thread_local ThreadBatch threadBatch;

// "file" without folder and extension.
std::string_view FileStem(std::string_view path) {
    if (auto slash = path.find_last_of('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    if (auto dot = path.find_last_of('.'); dot != std::string_view::npos)
        path = path.substr(0, dot);
    return path;
}

// The bare function name out of the compiler's full signature.
std::string_view FunctionName(std::string_view sig) {
    if (auto paren = sig.find('('); paren != std::string_view::npos) sig = sig.substr(0, paren);
    if (auto space = sig.find_last_of(' '); space != std::string_view::npos)
        sig.remove_prefix(space + 1);
    if (auto colons = sig.rfind("::"); colons != std::string_view::npos)
        sig.remove_prefix(colons + 2);
    return sig;
}

std::string_view Tag(Level level) {
    switch (level) {
        case Level::Error:
            return "[E] ";
        case Level::Warning:
            return "[W] ";
        case Level::Info:
            return "[I] ";
        case Level::Debug:
            return "[D] ";
    }
    return "";
}

// The time text changes once a second; busy threads (one record per request) reuse it.
const std::string& LocalTimeText() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    if (now != cachedSecond) {
        std::tm tm{};
        ::localtime_r(&now, &tm);
        cachedText = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cachedSecond = now;
    }
    return cachedText;
}

void WriteStdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Writes what is queued until nothing is; the caller holds the lock and no other thread
// is writing.
void WriteQueued(std::unique_lock<std::mutex>& lock) {
    writing = true;
    LogFile* file = logFile.get();
    while (!pending.empty()) {
        std::string batch = std::exchange(pending, std::move(spare));
        const auto upTo = queued;
        lock.unlock();
        file->Write(batch);
        lock.lock();
        batch.clear();
        spare = std::move(batch);
        written = upTo;
        writtenMoved.notify_all();
    }
    writing = false;
    writtenMoved.notify_all();
}

// Waits until no thread writes the file; the queue is empty then.
void WaitForWriter(std::unique_lock<std::mutex>& lock) {
    writtenMoved.wait(lock, [] { return !writing; });
}

// Writes whole records to the output; a warning or an error returns once its record is
// in the file.
void Commit(std::string_view bytes, Level level) {
    std::unique_lock lock(logMutex);
    if (output != LogState::Output::File || !logFile) {
        WriteStdout(bytes);
        return;
    }
    pending.append(bytes);
    const auto mine = ++queued;
    if (!writing) {
        WriteQueued(lock);
        return;
    }
    // Another thread writes it. Warnings and errors wait until it is in the file: the
    // process may be about to end.
    if (level == Level::Error || level == Level::Warning)
        writtenMoved.wait(lock, [mine] { return written >= mine || !writing; });
}

ThreadBatch::~ThreadBatch() {
    if (!records.empty()) Commit(records, Level::Info);
}

}  // namespace

bool Enabled(Level level) {
    return static_cast<int>(level) <= logLevel.load(std::memory_order_relaxed);
}

namespace {

// Hands a whole record to the thread's batch or the output.
void Emit(Level level, std::string_view bytes) {
    auto& batch = threadBatch;
    if (batch.on && (level == Level::Info || level == Level::Debug) &&
        fileOutput.load(std::memory_order_relaxed)) {
        batch.records.append(bytes);
        if (batch.records.size() >= kThreadBatchMax) FlushThreadRecords();
        return;
    }
    if (batch.records.empty()) {
        Commit(bytes, level);
        return;
    }
    batch.records.append(bytes);
    Commit(batch.records, level);
    batch.records.clear();
}

// Builds one record in the thread's buffer; a record made while formatting another (a
// value whose formatter logs) gets a buffer of its own.
template <class Fill>
void Record(Level level, const std::source_location& where, Fill fill) {
    thread_local fmt::memory_buffer shared;
    thread_local bool busy = false;
    fmt::memory_buffer own;
    auto& record = busy ? own : shared;
    const bool outer = !busy;
    busy = true;
    struct Release {
        bool outer;
        ~Release() {
            if (outer) busy = false;
        }
    } release{outer};
    record.clear();
    fmt::format_to(fmt::appender(record), "{} [{}:{}({})] {}", LocalTimeText(),
                   FileStem(where.file_name()), FunctionName(where.function_name()), where.line(),
                   Tag(level));
    const std::size_t head = record.size();
    fill(record);
    // One line whatever the text holds, and no record larger than a bound. A message's own
    // final line ends are dropped rather than shown.
    while (record.size() > head &&
           (record[record.size() - 1] == '\n' || record[record.size() - 1] == '\r'))
        record.resize(record.size() - 1);
    const std::string_view message(record.data() + head, record.size() - head);
    const bool controls = std::any_of(message.begin(), message.end(), [](char ch) {
        return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
    });
    if (controls || message.size() > kRecordMax) {
        const std::string fixed = EscapeControls(CutText(message, kRecordMax));
        record.resize(head);
        record.append(fixed);
    }
    record.push_back('\n');
    Emit(level, std::string_view(record.data(), record.size()));
}

}  // namespace

std::string CutText(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::size_t keep = max;
    // Not inside a UTF-8 sequence: back off over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
        --keep;
    return fmt::format("{}...(cut, {} bytes)", text.substr(0, keep), text.size());
}

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const char ch : text) {
        const auto u = static_cast<unsigned char>(ch);
        if (u == '\t')
            out += "\\t";
        else if (u < 0x20 || u == 0x7f)
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
        else
            out.push_back(ch);
    }
    return out;
}

void PrintLine(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    WriteStdout(EscapeControls(CutText(text, kRecordMax)) + "\n");
}

void Write(Level level, const std::source_location& where, std::string_view text) {
    if (!Enabled(level)) return;
    Record(level, where, [text](fmt::memory_buffer& r) { r.append(text); });
}

void WriteFormatted(Level level, const std::source_location& where, fmt::string_view format,
                    fmt::format_args args) {
    if (!Enabled(level)) return;
    Record(level, where,
           [&](fmt::memory_buffer& r) { fmt::vformat_to(fmt::appender(r), format, args); });
}

void BatchThreadRecords(bool on) {
    if (!on) FlushThreadRecords();
    threadBatch.on = on;
}

void FlushThreadRecords() {
    auto& batch = threadBatch;
    if (batch.records.empty()) return;
    Commit(batch.records, Level::Info);
    batch.records.clear();
}

int ParseLogLevel(std::string_view text) {
    if (text == "info") return static_cast<int>(Level::Info);
    if (text == "warn") return static_cast<int>(Level::Warning);
    if (text == "debug") return static_cast<int>(Level::Debug);
    if (text == "error") return static_cast<int>(Level::Error);
    return static_cast<int>(Level::Warning);
}

void SetLogFile(std::string_view adapter, std::string_view fileName, std::int64_t daysKept) {
    std::unique_lock lock(logMutex);
    WaitForWriter(lock);  // the queued records go to the file they were meant for
    logFile.reset();
    output = LogState::Output::None;
    fileOutput = false;
    if (adapter == "console") {
        output = LogState::Output::Console;
        return;
    }
    auto file = LogFile::Open({.path = std::string(fileName), .maxDays = daysKept, .clock = {}});
    if (!file) {
        WriteStdout(fmt::format("service log: cannot use the log file: {}\n", file.error()));
        return;
    }
    logFile = std::move(*file);
    output = LogState::Output::File;
    fileOutput = true;
}

void InitLog(std::string_view adapter, std::string_view fileName, std::string_view level,
             std::int64_t days) {
    if (days <= 0)
        SetLogFile("console", "console", 0);
    else
        SetLogFile(adapter, fileName, days - 1);
    logLevel.store(ParseLogLevel(level));
}

void ApplyLogSettings(std::string_view output, std::string_view level, std::int64_t day,
                      std::string_view logDir) {
    if (output == "console") {
        InitLog("console", "console", level, day);
        return;
    }
    const auto path = logDir.empty() ? std::string(output) : fmt::format("{}/{}", logDir, output);
    InitLog("file", path, level, day);
}

LogState GetLogState() {
    std::lock_guard lock(logMutex);
    LogState state;
    state.output = output;
    if (logFile) {
        state.fileName = logFile->options().path;
        state.daysKept = logFile->options().maxDays;
    }
    state.level = logLevel.load();
    return state;
}

}  // namespace qvhub::core::qvlog
