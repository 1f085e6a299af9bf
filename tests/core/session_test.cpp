/*
 * Covers a session's life, the rules for its error text, and the library's public heap calls. The
 * text starts empty, each reported failure replaces it, appended pieces extend it, and a text that
 * would grow too long becomes empty instead of being cut. Null sessions are accepted by the calls
 * tried here.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/heap.h"
#include "core/session.h"
#include "kvr.h"

namespace kvr {
namespace {

TEST(Session, NewTextIsEmptyAndResetEmptiesIt) {
  kvrSession_t* s = kvrSessionCreate();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(kvrGetLastError(s), "");
  // The text sits at the very start of the session, so the returned pointer is good only until the
  // session is destroyed.
  EXPECT_EQ(static_cast<const void*>(kvrGetLastError(s)), static_cast<const void*>(s));
  EXPECT_NE(s->oneint, nullptr);
  EXPECT_STREQ(s->oneint->name, "oneint");
  reportFailure(s, {"kvrObjRead failed: Could not open raw file \"", "/x", "\""});
  EXPECT_STREQ(kvrGetLastError(s), "kvrObjRead failed: Could not open raw file \"/x\"");
  kvrResetLastError(s);
  EXPECT_STREQ(kvrGetLastError(s), "");
  kvrResetLastError(nullptr);
  kvrSessionDestroy(s);
  kvrSessionDestroy(nullptr);
}

TEST(Session, NullSessionHasAFixedText) {
  EXPECT_STREQ(kvrGetLastError(nullptr), "kvrSessionCreate failed: Could not initialize.");
}

TEST(Session, FailureTextRules) {
  kvrSession_t* s = kvrSessionCreate();
  // A new failure replaces the old text.
  reportFailure(s, {"kvrA failed: one"});
  reportFailure(s, {"kvrB failed: ", "two"});
  EXPECT_STREQ(kvrGetLastError(s), "kvrB failed: two");
  // 255 characters fit; a piece that would pass them empties the text and stops.
  std::string p(200, 'p');
  // 13 + 200 + 42 = 255 characters, the most that fit.
  reportFailure(s, {"kvrC failed: ", p.c_str(), std::string(42, 'q').c_str()});
  EXPECT_EQ(std::string(kvrGetLastError(s)).size(), 255u);
  // One more makes 256: the text is emptied, and "tail" is not added after it.
  reportFailure(s, {"kvrC failed: ", p.c_str(), std::string(43, 'q').c_str(), "tail"});
  EXPECT_STREQ(kvrGetLastError(s), "");
  reportFailuref(s, "kvrD failed: %d items", 3);
  EXPECT_STREQ(kvrGetLastError(s), "kvrD failed: 3 items");
  appendFailure(s, {"; more"});
  EXPECT_STREQ(kvrGetLastError(s), "kvrD failed: 3 items; more");
  reportFailure(nullptr, {"ignored"});
  kvrSessionDestroy(s);
}

TEST(Session, ResultTextIsFreedWithTheSession) {
  kvrSession_t* s = kvrSessionCreate();
  // The session takes over this heap block, so the test must not free it.
  s->resultText = static_cast<char*>(DBMalloc(32));
  s->resultCapacity = 32;
  kvrSessionDestroy(s);  // LeakSanitizer would report the block otherwise
}

// The starting values differ from those the test expects, so a callback that never ran cannot
// pass.
struct CallbackLog {
  int calls = 0;
  int status = -1;
  void* data = reinterpret_cast<void*>(1);
  void* user = nullptr;
};

void recordCallback(int status, void* data, void* user) {
  auto* log = static_cast<CallbackLog*>(user);
  ++log->calls;
  log->status = status;
  log->data = data;
  log->user = user;
}

TEST(Session, AudioSessionsNeedAnAudioBuild) {
  CallbackLog log;
  std::uint8_t flag = 7;
  EXPECT_EQ(kvrSessionCreateWithAudio(&flag, recordCallback, &log), nullptr);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.status, 0);
  EXPECT_EQ(log.data, nullptr);
  EXPECT_EQ(log.user, &log);
  EXPECT_EQ(kvrSessionCreateWithAudio(nullptr, nullptr, nullptr), nullptr);
}

TEST(Library, VersionAndPublicHeap) {
  EXPECT_STREQ(kvrVersion(), "3.15.1");
  // Compares pointers: each call returns the same string.
  EXPECT_EQ(kvrVersion(), kvrVersion());
  void* p = kvrMalloc(10);
  EXPECT_EQ(DBMemSize(p), 10u);
  kvrFree(p);
  kvrFree(nullptr);
}

using LibraryDeathTest = ::testing::Test;
TEST(LibraryDeathTest, FreeOfAForeignPointerStops) {
  alignas(16) char buf[64] = {};
  // An address that did not come from the heap stops the process, whereas null is ignored.
  EXPECT_DEATH(kvrFree(buf + 16), "Unknown heap pointer");
}

}  // namespace
}  // namespace kvr
