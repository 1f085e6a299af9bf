// The lines a demo console flow printed, kept for a test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "android/demoprint.h"

namespace kvrtest {

struct DemoLines {
  std::vector<std::string> lines;
  kvr::DemoPrinter printer() {
    return {[](void* u, const char* t) { static_cast<DemoLines*>(u)->lines.push_back(t); }, this};
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

}  // namespace kvrtest
