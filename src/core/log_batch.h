#pragma once

#include <type_traits>

#include "core/log.h"

// Batching of service log records for threads that serve many short requests (the web
// engine's network threads). Such a thread's info and debug records wait in the thread
// until it calls FlushThreadRecords at the end of a round of work, until it logs a
// warning or an error (written after them, in order), until 64 KiB have gathered, or
// until the thread ends. A thread that batches must flush after each round, so that no
// record waits longer than the work that was ready with it; a process killed meanwhile
// loses only that round's records. Only the file output batches; records for the console
// are written at once.
namespace qvhub::core::qvlog {

void BatchThreadRecords(bool on);
void FlushThreadRecords();

// Formats a record straight into the outgoing buffer: for lines written once per request,
// where the text made first and copied after costs as much as the rest of the record.
void WriteFormatted(Level level, const std::source_location& where, fmt::string_view format,
                    fmt::format_args args);

template <class... Args>
void InfoInPlace(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Enabled(Level::Info)) return;
    WriteFormatted(Level::Info, f.where, fmt::string_view(f.format),
                   fmt::make_format_args(Logged(args)...));
}

}  // namespace qvhub::core::qvlog
