// The application log: one line per call, "<ISO 8601 UTC time>  <text>\n", appended to
// globals().logFile on the serial queue "yusk.log".
//
// `Log::w` formats the time on the caller's thread and returns at once; the queue opens the file,
// appends and closes it for every line, creating the file (and its folder) when missing. Lines keep the
// order of the calls; errors are ignored. There is no rotation, level or filter.
#pragma once

#include <chrono>
#include <string>

namespace talvora {

class SerialQueue;

namespace Log {

void w(const std::string& text);
// The queue the writes run on (created on first use).
SerialQueue& q();
// Waits until every line logged before the call is in the file (tests, shutdown).
void flush();
// The time as the log writes it, e.g. 2026-05-01T09:30:00Z.
std::string iso_time(std::chrono::system_clock::time_point t);

}  // namespace Log

}  // namespace talvora
