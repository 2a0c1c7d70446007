#pragma once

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

}  // namespace qvhub::core::qvlog
