#include "grammar/errtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/log_capture.h"

namespace kvr {
namespace {

std::string userText(std::int32_t code, const std::string& detail) {
  ErrorStatus st;
  ErrorStatus_set(&st, code, "%s", detail.c_str());
  char text[kErrorTextCapacity];
  std::memset(text, 'z', sizeof text);  // stale content must not survive
  grammarErrorText(text, &st);
  return text;
}

struct TextCase {
  std::int32_t code;
  const char* detail;
  const char* expected;
};

// Every code of the table, with a detail, written out by hand: codes without a
// detail piece must not show it.
TEST(GrammarErrorText, EveryCode) {
  const TextCase cases[] = {
      {0, "d", "no error"},
      {1, "d", "Code parameter error"},
      {2, "\xFF rest", "UTF-8 decoding error \xFF rest"},
      {3, "Empty statement", "expression syntax errorEmpty statement"},
      {3, "", "expression syntax error"},
      {4, "x", "undefined variable \"x\" in grammar."},
      {5, "ax", "undefined token: \"ax\""},
      {6, "d", "Unknown syntax error"},
      {7, ": 70000 states", "size overflow when creating flat search: 70000 states"},
      {8, "en-US", "required model missing in names descriptor: en-US"},
      {9, "(", "syntax error, mismatched \"(\" in grammar."},
      {10, "d", "Unknown syntax error"},
      {11, "d", "Unknown syntax error"},
      {12, "d", "internal decoding error 1"},
      {13, "d", "internal decoding error 2"},
      {14, "d", "internal decoding error 3"},
      {15, "d", "internal decoding error 4"},
      {16, "d", "Unknown syntax error"},
      {33, "", "Unknown syntax error"},
      {-1, "d", "Unknown syntax error"},
      {0x7FFFFFFF, "d", "Unknown syntax error"},
  };
  for (const auto& c : cases) {
    kvrtest::LogCapture cap;
    EXPECT_EQ(userText(c.code, c.detail), c.expected) << "code " << c.code;
    EXPECT_TRUE(cap.lines().empty()) << "code " << c.code;
  }
}

// A piece that does not fit empties the text and logs once; the pieces after
// it still go into the emptied text.
TEST(GrammarErrorText, DetailTooLong) {
  const std::string detail(300, 'q');
  struct Case {
    std::int32_t code;
    const char* expected;
  } cases[] = {
      {3, ""},
      {4, "\" in grammar."},
      {5, "\""},
      {9, "\" in grammar."},
      {0, "no error"},  // no detail piece: nothing to refuse
  };
  for (const auto& c : cases) {
    kvrtest::LogCapture cap;
    EXPECT_EQ(userText(c.code, detail), c.expected) << "code " << c.code;
    const std::size_t expectedLines = c.code == 0 ? 0 : 1;
    ASSERT_EQ(cap.lines().size(), expectedLines) << "code " << c.code;
    if (expectedLines) {
      EXPECT_EQ(cap.lines()[0].text.rfind("ERROR: (7006) ", 0), 0u) << cap.lines()[0].text;
    }
  }
}

// The longest text that fits: 255 characters in all.
TEST(GrammarErrorText, FillsToCapacity) {
  const std::string prefix = "expression syntax error";
  const std::string fits(255 - prefix.size(), 'q');
  kvrtest::LogCapture cap;
  EXPECT_EQ(userText(3, fits), prefix + fits);
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(userText(3, fits + "q"), "");
  EXPECT_EQ(cap.lines().size(), 1u);
}

static_assert(statusTextRow(4).withDetail && statusTextRow(12).code == 12);
static_assert(statusTextRow(6).code == kUnknownStatusText.code);

}  // namespace
}  // namespace kvr
