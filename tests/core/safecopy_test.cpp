/*
 * Pins down the return codes, log lines and destination contents of the bounded copy functions,
 * and the process-ending behaviour of the checked ones. The _s functions take the destination size
 * from the caller, return 0 or a 7000-range code, and log one error line per refusal. The _c
 * functions take no size: they use the capacity of the heap block the destination points to, and a
 * refusal stops the process. The tests compare exact texts, so rewording a message means changing
 * it here too.
 */
#include "core/safecopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/heap.h"
#include "support/log_capture.h"

namespace kvr {
namespace {

// 2^63, above the largest size the functions accept; it stands in for both dmax and slen.
constexpr std::uint64_t kHuge = std::uint64_t{1} << 63;

// Outcome of one call: the code, the log line, and whether the destination was cleared.
struct Outcome {
  int code;
  std::string log;  // "" when nothing was logged
};

std::string logOf(const kvrtest::LogCapture& cap) {
  // Has to come before the indexing below. The checks that follow use EXPECT because gtest's
  // ASSERT macros need a function that returns void.
  if (cap.lines().empty()) return "";
  EXPECT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].priority, kLogError);
  EXPECT_EQ(cap.lines()[0].tag, "ZUZER");
  return cap.lines()[0].text;
}

TEST(BoundedCopy, MemcpyCases) {
  struct Case {
    const char* name;
    bool nullDest;
    std::uint64_t dmax;
    bool nullSrc;
    std::uint64_t smax;
    int code;
    const char* log;
    bool cleared;
  };
  // Whether the destination is cleared depends on what is known about it. With a zero or huge dmax
  // there is no usable size, so the bytes stay as they were; once dest and dmax are accepted, a
  // bad source or smax zeroes the buffer.
  const Case cases[] = {
      {"ok", false, 16, false, 5, 0, "", false},
      {"null dest", true, 16, false, 5, 7000, "ERROR: (7000) memcpy_s: dest is NULL\n", false},
      {"zero dmax", false, 0, false, 5, 7001, "ERROR: (7001) memcpy_s: dmax is 0\n", false},
      {"huge dmax", false, kHuge, false, 5, 7003, "ERROR: (7003) memcpy_s: dmax exceeds RSIZE_MAX\n", false},
      {"null src", false, 16, true, 5, 7000, "ERROR: (7000) memcpy_s: src is NULL\n", true},
      {"zero smax", false, 16, false, 0, 7001, "ERROR: (7001) memcpy_s: smax is 0\n", true},
      {"smax > dmax", false, 16, false, 17, 7003, "ERROR: (7003) memcpy_s: smax > dmax\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char dst[16];
    // A pattern that differs from both zero and the source bytes, so untouched, cleared and copied
    // bytes can be told apart.
    std::memset(dst, 0xAA, sizeof dst);
    const unsigned char src[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    kvrtest::LogCapture cap;
    int rc = memcpy_s(c.nullDest ? nullptr : dst, c.dmax, c.nullSrc ? nullptr : src, c.smax);
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(logOf(cap), c.log);
    if (c.code == 0) {
      EXPECT_EQ(std::memcmp(dst, src, c.smax), 0);
      EXPECT_EQ(dst[c.smax], 0xAA);  // nothing beyond smax touched
    } else if (!c.nullDest) {
      // Looks at all 16 bytes, so clearing must cover the whole of dmax and not just the first
      // byte.
      for (unsigned char b : dst) EXPECT_EQ(b, c.cleared ? 0 : 0xAA);
    }
  }
}

TEST(BoundedCopy, MemcpyOverlap) {
  unsigned char buf[32];
  for (int i = 0; i < 32; ++i) buf[i] = static_cast<unsigned char>(i + 1);
  kvrtest::LogCapture cap;
  // Destination bytes 4 to 11 against source bytes 0 to 7. This refusal clears 4 to 11 and the
  // next one clears 0 to 7, which is why bytes 0 to 11 are zero afterwards.
  EXPECT_EQ(memcpy_s(buf + 4, 8, buf, 8), 7004);  // src before dest, dest inside src span
  EXPECT_EQ(memcpy_s(buf, 8, buf + 4, 8), 7004);  // dest before src
  EXPECT_EQ(cap.texts().at(0), "ERROR: (7004) memcpy_s: overlapping segments\n");
  for (int i = 0; i < 12; ++i) EXPECT_EQ(buf[i], 0) << i;  // both destinations cleared
  // Adjacent spans and a copy onto itself are fine.
  for (int i = 0; i < 32; ++i) buf[i] = static_cast<unsigned char>(i + 1);
  EXPECT_EQ(memcpy_s(buf + 8, 8, buf, 8), 0);
  EXPECT_EQ(memcpy_s(buf, 8, buf, 8), 0);
  EXPECT_EQ(buf[8], 1);
}

// One row for the string functions. A refused call that clears its destination has "" as result;
// one that leaves it alone repeats dest.
struct StrCase {
  const char* name;
  std::uint64_t dmax;
  std::string dest;  // initial content (strcat_s)
  std::string src;
  int code;
  std::string result;  // destination afterwards
  const char* log;
};

TEST(BoundedCopy, StrcpyCases) {
  // dmax counts the terminator: 255 characters fit in 256 and 256 do not, just as a dmax of 1 has
  // room for the empty string alone.
  const StrCase cases[] = {
      {"fits", 256, "", std::string(255, 'a'), 0, std::string(255, 'a'), ""},
      {"too long", 256, "", std::string(256, 'a'), 7006, "", "ERROR: (7006) strcpy_s: src longer than dmax\n"},
      {"empty", 1, "", "", 0, "", ""},
      {"one over", 1, "", "a", 7006, "", "ERROR: (7006) strcpy_s: src longer than dmax\n"},
      {"zero dmax", 0, "x", "a", 7001, "x", "ERROR: (7001) strcpy_s: dmax is 0\n"},
      {"huge dmax", kHuge, "x", "a", 7003, "x", "ERROR: (7003) strcpy_s: dmax exceeds RSIZE_MAX\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char dst[300] = {};
    std::strcpy(dst, c.dest.c_str());
    kvrtest::LogCapture cap;
    EXPECT_EQ(strcpy_s(dst, c.dmax, c.src.c_str()), c.code);
    EXPECT_EQ(std::string(dst), c.result);
    EXPECT_EQ(logOf(cap), c.log);
  }
}

TEST(BoundedCopy, StrcpyNullsAndSelf) {
  kvrtest::LogCapture cap;
  char dst[8] = "abc";
  EXPECT_EQ(strcpy_s(nullptr, 8, "a"), 7000);
  EXPECT_EQ(strcpy_s(dst, 8, nullptr), 7000);
  EXPECT_EQ(dst[0], '\0');
  std::strcpy(dst, "abc");
  // Copying a string onto itself succeeds, changes nothing and logs nothing, so the list below
  // holds two lines for the three calls.
  EXPECT_EQ(strcpy_s(dst, 8, dst), 0);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(cap.texts(), (std::vector<std::string>{"ERROR: (7000) strcpy_s: dest is NULL\n",
                                                   "ERROR: (7000) strcpy_s: src is NULL\n"}));
}

TEST(BoundedCopy, StrcpyOverlap) {
  kvrtest::LogCapture cap;
  char buf[32] = "abcdefgh";
  // dest after src: the source walk reaches dest's first byte.
  EXPECT_EQ(strcpy_s(buf + 3, 20, buf), 7004);
  EXPECT_EQ(buf[3], '\0');
  // Restores the text, since the refusal above put a terminator at buf[3].
  std::strcpy(buf, "abcdefgh");
  // dest before src: the destination walk reaches src's first byte.
  EXPECT_EQ(strcpy_s(buf, 20, buf + 2), 7004);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(cap.texts().at(0), "ERROR: (7004) strcpy_s: overlapping objects\n");
}

TEST(BoundedCopy, StrncpyCases) {
  // With slen 4 and dmax 4, "abcd" would need a fifth byte for its terminator and is refused,
  // while "abc" ends within the four bytes.
  const StrCase cases[] = {
      {"first three", 16, "", "abcdef", 0, "abc", ""},
      {"shorter than slen", 16, "", "ab", 0, "ab", ""},
      {"slen at dmax refuses long src", 4, "", "abcd", 7006, "", "ERROR: (7006) strncpy_s: src longer than dmax\n"},
      {"slen at dmax accepts short src", 4, "", "abc", 0, "abc", ""},
  };
  // Matched to the rows above by position, so a new row needs its slen at the same place here.
  const std::uint64_t slens[] = {3, 3, 4, 4};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with other text, so the result is right only if the copy writes its own terminator.
    char dst[32] = "zzzzzzzzzzzzzzzzzz";
    kvrtest::LogCapture cap;
    EXPECT_EQ(strncpy_s(dst, c.dmax, c.src.c_str(), slens[i++]), c.code);
    EXPECT_EQ(std::string(dst), c.result);
    EXPECT_EQ(logOf(cap), c.log);
  }
  kvrtest::LogCapture cap;
  char dst[16] = "abc";
  EXPECT_EQ(strncpy_s(dst, 16, "x", 0), 7001);
  EXPECT_EQ(strncpy_s(dst, 16, "x", kHuge), 7003);
  // Puts text back so that the check for an empty string after the next call shows a real
  // clearing.
  std::strcpy(dst, "abc");
  EXPECT_EQ(strncpy_s(dst, 16, dst, 3), 7004);  // onto itself: refused, unlike strcpy_s
  EXPECT_EQ(dst[0], '\0');
  EXPECT_EQ(strncpy_s(nullptr, 16, "x", 1), 7000);
  EXPECT_EQ(strncpy_s(dst, 16, nullptr, 1), 7000);
  EXPECT_EQ(cap.texts(), (std::vector<std::string>{
                             "ERROR: (7001) strncpy_s: smax is 0\n",
                             "ERROR: (7003) strncpy_s: slen exceeds RSIZE_MAX\n",
                             "ERROR: (7004) strncpy_s: overlapping objects\n",
                             "ERROR: (7000) strncpy_s: dest is NULL\n",
                             "ERROR: (7000) strncpy_s: src is NULL\n",
                         }));
}

TEST(BoundedCopy, StrcatCases) {
  // 10 + 5 characters and a terminator make exactly 16; a sixth character would need 17. A refusal
  // for lack of room also loses the text that was already in the destination.
  const StrCase cases[] = {
      {"room for five", 16, "0123456789", "abcde", 0, "0123456789abcde", ""},
      {"six is too many", 16, "0123456789", "abcdef", 7006, "",
       "ERROR: (7006) strcat_s: not enough space in dest for src\n"},
      {"onto empty", 4, "", "abc", 0, "abc", ""},
      {"zero dmax", 0, "ab", "c", 7001, "ab", "ERROR: (7001) strcat_s: dmax is 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char dst[32] = {};
    std::strcpy(dst, c.dest.c_str());
    kvrtest::LogCapture cap;
    EXPECT_EQ(strcat_s(dst, c.dmax, c.src.c_str()), c.code);
    EXPECT_EQ(std::string(dst), c.result);
    EXPECT_EQ(logOf(cap), c.log);
  }
}

TEST(BoundedCopy, StrcatUnterminatedAndOverlap) {
  kvrtest::LogCapture cap;
  char dst[8];
  // No terminator within the 8 bytes, so there is no end to append to and the call fails with a
  // code of its own.
  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(strcat_s(dst, 8, "a"), 7007);
  EXPECT_EQ(dst[0], '\0');
  char buf[32] = "abc";
  // Appending a string to itself is refused, because the terminator that ends the source would be
  // overwritten by the copy.
  EXPECT_EQ(strcat_s(buf, 32, buf), 7004);
  std::strcpy(buf, "abc");
  std::strcpy(buf + 10, "xyz");
  EXPECT_EQ(strcat_s(buf, 32, buf + 3), 7004);  // terminator found at src's first byte
  // buf[3] becomes the terminator again, so the destination below starts as an empty string right
  // behind the source text.
  std::strcpy(buf, "abc");
  EXPECT_EQ(strcat_s(buf + 3, 8, buf), 7004);  // dest after src: the source walk runs into dest
  EXPECT_EQ(cap.texts().at(0), "ERROR: (7007) strcat_s: unterminated dest string\n");
  EXPECT_EQ(cap.texts().at(1), "ERROR: (7004) strcat_s: overlapping objects\n");
}

TEST(CheckedCopy, UseHeapBlockCapacity) {
  // The block size is the only limit the calls below have: "abcd" and "xyz" with a terminator fill
  // the 8 bytes exactly.
  char* d = static_cast<char*>(DBMalloc(8));
  strcpy_c(d, "abcd");
  strcat_c(d, "xyz");
  EXPECT_STREQ(d, "abcdxyz");
  strncpy_c(d, "hello world", 5);
  EXPECT_STREQ(d, "hello");
  char src[8] = "1234567";
  memcpy_c(d, src, 8);
  EXPECT_EQ(std::memcmp(d, src, 8), 0);
  DBFree(d);
}

using CheckedCopyDeathTest = ::testing::Test;

TEST(CheckedCopyDeathTest, RefusalsStopTheProcess) {
  char* d = static_cast<char*>(DBMalloc(8));
  strcpy_c(d, "abcd");
  // EXPECT_DEATH runs the statement in a child process, so d still holds "abcd" here for the
  // statements that follow. Four more characters would need 9 bytes.
  EXPECT_DEATH(strcat_c(d, "wxyz"),
               "ERROR: \\(7006\\) strcat_s: not enough space in dest for src\n.*"
               "DBPanic:\n [0-9 :]+ strcat_s failed, error code 7006");
  EXPECT_DEATH(strcpy_c(d, "123456789"), "strcpy_s failed, error code 7006");
  EXPECT_DEATH(strncpy_c(d, "123456789", 9), "strncpy_s failed, error code 7006");
  // Nine bytes into a block of 8 gives the smax > dmax code, 7003, not the string functions' 7006.
  EXPECT_DEATH(memcpy_c(d, "123456789", 9), "memcpy_s failed, error code 7003");
  EXPECT_DEATH(memcpy_c(nullptr, "1", 1), "memcpy_c error: s1 is NULL");
  EXPECT_DEATH(memcpy_c(d, nullptr, 1), "memcpy_c error: s2 is NULL");
  EXPECT_DEATH(strcpy_c(nullptr, "1"), "strcpy_c error: s1 is NULL");
  char stack[64] = {};
  // The capacity can be looked up only for the start address of a heap block, so a stack address
  // and a pointer one byte into a block both stop the process.
  EXPECT_DEATH(strcpy_c(stack + 16, "1"), "Unknown heap pointer");
  EXPECT_DEATH(strcpy_c(d + 1, "1"), "Unknown heap pointer");
  DBFree(d);
}

}  // namespace
}  // namespace kvr
