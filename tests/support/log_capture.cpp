/*
 * Keeps a process-wide log hook pointed at one object from construction to destruction and copies
 * each record into it, with null tags or texts stored as empty strings.
 */
#include "support/log_capture.h"

namespace kvrtest {

LogCapture::LogCapture() { kvr::plat_setLogCapture(&LogCapture::hook, this); }
LogCapture::~LogCapture() { kvr::plat_setLogCapture(nullptr, nullptr); }

bool LogCapture::hook(void* user, int priority, const char* tag, const char* text) {
  static_cast<LogCapture*>(user)->lines_.push_back({priority, tag ? tag : "", text ? text : ""});
  return true;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.text);
  return out;
}

}  // namespace kvrtest
