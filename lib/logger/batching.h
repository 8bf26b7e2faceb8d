// A writer that holds lines back and hands them on in batches: one
// WriteLines call of the wrapped writer (one system call for the file and the
// agent's socket) carries every line gathered since the last one.
//
//   auto out = logger::NewBatchingWriter(file, {});
//   log->SetWriter(out);
//   ...
//   out->Close();  // sends what is held, joins the flusher, closes `file`
//
// A batch leaves
//   - when it reaches `maxBytes` (sent by the flusher, so that the thread
//     whose line filled it goes on at once; only when four batches are held,
//     the wrapped writer falling behind, do logging threads send themselves),
//   - `interval` after its first line at the latest (sent by the flusher),
//   - on Flush (the logger calls it after every line at WARN or above, so
//     such a line has been handed on when the log call returns),
//   - on Close.
// Lines keep the order in which their Write calls took their place in the
// writer's stream (one atomic counter): each thread's lines in the order it
// wrote them, and a line written after another thread's Write returned after
// that line. Every line stays whole. A Flush hands on every line whose Write
// returned before it was called, whichever thread wrote it. What a crash can
// lose is what is held: at most the lines of the last `interval`.
//
// Each writing thread holds its lines in a buffer of its own (found through
// a thread_local slot, registered with the writer on its first line), so a
// line takes no lock that other writing threads take; the sending thread
// collects the buffers. A thread that ends leaves its lines to the next batch.
//
// Threads: one flusher thread, owned by the writer, started by the
// constructor and joined by Close (at the latest by the destructor). After
// Close, lines go straight to the wrapped writer. Safe for concurrent use;
// the wrapped writer may log through the same logger while it writes (a
// report of dropped lines), which neither blocks nor reorders.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "logger/writer.h"

namespace gw::logger {

struct BatchingOptions {
  std::size_t maxBytes = 64 * 1024;
  std::chrono::milliseconds interval{100};
  // The clock that decides when a batch is due; empty: the steady clock. The
  // flusher looks at it at least once per interval.
  std::function<std::chrono::steady_clock::time_point()> now;
};

std::shared_ptr<Writer> NewBatchingWriter(std::shared_ptr<Writer> inner, BatchingOptions options = {});

}  // namespace gw::logger
