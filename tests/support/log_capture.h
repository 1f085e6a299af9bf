// Captures the engine's log records in a test so exact lines can be asserted.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace kvrtest {

struct LogLine {
  int priority;
  std::string tag;
  std::string text;
};

// Installs itself for its lifetime; records are not echoed to stderr.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogLine>& lines() const { return lines_; }
  void clear() { lines_.clear(); }
  // Texts only, in order.
  std::vector<std::string> texts() const;

 private:
  static bool hook(void* user, int priority, const char* tag, const char* text);
  std::vector<LogLine> lines_;
};

}  // namespace kvrtest
