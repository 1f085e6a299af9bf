#include "core/gstring.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"

namespace kvr {
namespace {

// Records every call of the release function (test-only state).
std::vector<std::string> gReleased;
void recordRelease(char* text) {
  gReleased.emplace_back(text);
  DBFree(text);
}

char* heapText(const std::string& t) {
  auto* p = static_cast<char*>(DBMalloc(t.size() + 1));
  std::memcpy(p, t.c_str(), t.size() + 1);
  return p;
}

class GrowableString : public ::testing::Test {
 protected:
  void SetUp() override {
    gReleased.clear();
    s = GS_create();
  }
  void TearDown() override { GS_destroy(s); }
  bool isInline() const { return s->text == s->inlineText; }
  GS_String* s = nullptr;
};

TEST_F(GrowableString, StartsEmptyInline) {
  EXPECT_TRUE(isInline());
  EXPECT_STREQ(s->text, "");
  EXPECT_EQ(s->mode, kGSBorrowed);
  EXPECT_EQ(s->length, 0u);
}

TEST_F(GrowableString, AdoptsBorrowedTextWithoutCopyingOrFreeingIt) {
  char* block = heapText("kept by the caller");
  GS_set(s, block, kGSBorrowed);
  EXPECT_EQ(s->text, block);
  EXPECT_EQ(s->mode, kGSBorrowed);
  GS_destroy(s);
  s = nullptr;
  // Still a live block of its own: freeing it now is the first and only free.
  EXPECT_EQ(DBMemSize(block), 19u);
  DBFree(block);

  s = GS_create();
  static const char kConst[] = "constant message";
  GS_set(s, kConst, kGSBorrowed);
  EXPECT_EQ(s->text, kConst);
}

TEST_F(GrowableString, CopyKeepsUpTo199CharactersInline) {
  struct Case {
    std::size_t n;
    bool inlined;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{199, true}, Case{200, false}, Case{1000, false}}) {
    const std::string t(c.n, 'x');
    GS_set(s, t.c_str(), kGSCopy);
    EXPECT_EQ(isInline(), c.inlined) << c.n;
    EXPECT_EQ(s->text, t) << c.n;
    EXPECT_NE(s->text, t.c_str());
    EXPECT_EQ(s->capacity, c.n + 1) << c.n;
    if (c.inlined) {
      EXPECT_EQ(s->mode, kGSBorrowed);
    } else {
      EXPECT_EQ(s->mode, kGSOwned);
      EXPECT_EQ(s->length, c.n);
      EXPECT_EQ(DBMemSize(s->text), c.n + 1);
    }
  }
}

TEST_F(GrowableString, SetToCopyOfItsOwnTextLeavesItUnchanged) {
  for (std::size_t n : {5u, 199u, 250u}) {
    const std::string t(n, 'q');
    GS_set(s, t.c_str(), kGSCopy);
    GS_set(s, s->text, kGSCopy);
    EXPECT_EQ(s->text, t) << n;
    // A tail of its own text, too.
    GS_set(s, s->text + 2, kGSCopy);
    EXPECT_EQ(s->text, t.substr(2)) << n;
  }
}

TEST_F(GrowableString, ReleasesPreviousTextByItsMode) {
  GS_set(s, heapText("first"), GS_releaseBy(recordRelease));
  GS_set(s, "second", kGSBorrowed);
  EXPECT_EQ(gReleased, std::vector<std::string>{"first"});
  EXPECT_STREQ(s->text, "second");

  GS_set(s, heapText("owned"), kGSOwned);
  EXPECT_EQ(s->length, 5u);
  GS_set(s, nullptr, kGSCopy);  // the owned block is freed (LeakSanitizer watches)
  EXPECT_TRUE(isInline());
  EXPECT_STREQ(s->text, "");
  EXPECT_EQ(s->mode, kGSBorrowed);

  GS_set(s, heapText("last"), GS_releaseBy(recordRelease));
  GS_destroy(s);
  s = nullptr;
  EXPECT_EQ(gReleased, (std::vector<std::string>{"first", "last"}));
}

TEST_F(GrowableString, ReadoptingTheSamePointerDoesNotReleaseIt) {
  char* block = heapText("mine");
  GS_set(s, block, kGSOwned);
  GS_set(s, block, kGSOwned);
  EXPECT_EQ(s->text, block);
  EXPECT_STREQ(s->text, "mine");
}

TEST_F(GrowableString, AppendOntoConstantCopiesInlineOrToHeap) {
  static const char kConst[] = "abc";
  struct Case {
    std::size_t extra;  // characters appended in two texts
    bool inlined;
  };
  // 3 + extra characters: up to 198 stay inline, 199 and more go to the heap.
  for (const Case c : {Case{2, true}, Case{195, true}, Case{196, false}, Case{400, false}}) {
    GS_set(s, kConst, kGSBorrowed);
    const std::string a(c.extra / 2, 'a'), b(c.extra - c.extra / 2, 'b');
    GS_append(s, a.c_str(), b.c_str(), nullptr);
    EXPECT_EQ(s->text, "abc" + a + b) << c.extra;
    EXPECT_EQ(isInline(), c.inlined) << c.extra;
    EXPECT_EQ(s->mode, c.inlined ? kGSBorrowed : kGSOwned) << c.extra;
    EXPECT_EQ(s->capacity, 3 + c.extra + 1) << c.extra;
    EXPECT_STREQ(kConst, "abc");
    if (!c.inlined) {
      EXPECT_EQ(s->length, 3 + c.extra);
    }
  }
}

TEST_F(GrowableString, AppendToHeapTextDoublesOnlyWhenNeededReachesCapacity) {
  GS_set(s, std::string(200, 'x').c_str(), kGSCopy);
  ASSERT_EQ(s->capacity, 201u);
  std::string want(200, 'x');
  std::vector<std::uint64_t> caps;
  // Grow one character at a time up to 810 characters.
  for (int i = 0; i < 610; ++i) {
    GS_append(s, "y", nullptr);
    want += 'y';
    if (caps.empty() || caps.back() != s->capacity) caps.push_back(s->capacity);
    ASSERT_LT(s->length, s->capacity);
    ASSERT_EQ(DBMemSize(s->text), s->capacity);
  }
  EXPECT_EQ(s->text, want);
  EXPECT_EQ(s->length, 810u);
  // needed 202 >= 201 doubles to 402; needed 402 doubles to 804; needed 804 to 1608.
  EXPECT_EQ(caps, (std::vector<std::uint64_t>{402, 804, 1608}));
}

TEST_F(GrowableString, AppendToAdoptedHeapBlockTakesItsCapacityFromTheHeap) {
  auto* block = static_cast<char*>(DBMalloc(64));
  std::strcpy(block, "start");
  GS_set(s, block, kGSOwned);
  EXPECT_EQ(s->capacity, 64u);
  const std::string more(100, 'm');
  GS_append(s, more.c_str(), nullptr);
  EXPECT_EQ(s->text, "start" + more);
  EXPECT_EQ(s->capacity, 128u);
  EXPECT_EQ(DBMemSize(s->text), 128u);
}

TEST_F(GrowableString, AppendOntoReleasableTextReleasesItOnce) {
  GS_set(s, heapText("held"), GS_releaseBy(recordRelease));
  GS_append(s, " and ", "more", nullptr);
  EXPECT_STREQ(s->text, "held and more");
  EXPECT_TRUE(isInline());
  EXPECT_EQ(gReleased, std::vector<std::string>{"held"});

  GS_set(s, heapText("long"), GS_releaseBy(recordRelease));
  GS_append(s, std::string(300, 'z').c_str(), nullptr);
  EXPECT_EQ(s->mode, kGSOwned);
  EXPECT_EQ(s->text, "long" + std::string(300, 'z'));
  EXPECT_EQ(gReleased, (std::vector<std::string>{"held", "long"}));
}

TEST_F(GrowableString, AppendOfItsOwnTextSurvivesTheMove) {
  // Inline, adopted, heap (the block moves when it grows) and releasable texts.
  const std::string base(150, 'o');
  GS_set(s, base.c_str(), kGSCopy);
  GS_append(s, s->text, s->text + 100, nullptr);
  EXPECT_EQ(s->text, base + base + base.substr(100));

  GS_set(s, heapText("abcdef"), GS_releaseBy(recordRelease));
  GS_append(s, s->text + 3, s->text, nullptr);
  EXPECT_STREQ(s->text, "abcdefdefabcdef");

  GS_set(s, std::string(300, 'h').c_str(), kGSCopy);
  GS_append(s, s->text, s->text, nullptr);
  EXPECT_EQ(s->text, std::string(900, 'h'));
  EXPECT_EQ(s->length, 900u);
}

TEST_F(GrowableString, ClearReleasesHeapTextAndLeavesEmptyInline) {
  GS_set(s, std::string(500, 'c').c_str(), kGSCopy);
  GS_clear(s);
  EXPECT_TRUE(isInline());
  EXPECT_STREQ(s->text, "");
  EXPECT_EQ(s->mode, kGSBorrowed);
  EXPECT_EQ(s->length, 0u);
  GS_set(s, heapText("r"), GS_releaseBy(recordRelease));
  GS_clear(s);
  EXPECT_EQ(gReleased, std::vector<std::string>{"r"});
  GS_append(s, "after", nullptr);
  EXPECT_STREQ(s->text, "after");
}

TEST_F(GrowableString, FormattedResultsAreCopiedOrAppendedAndCutAt16347) {
  GS_SpfResult(s, "%d bits per sample PCM format not supported", 24);
  EXPECT_STREQ(s->text, "24 bits per sample PCM format not supported");
  GS_ApfResult(s, " (id 0x%x)", 0x40);
  EXPECT_STREQ(s->text, "24 bits per sample PCM format not supported (id 0x40)");
  // Formatting its own text is safe: the result is built before it is stored.
  GS_SpfResult(s, "[%s]", s->text);
  EXPECT_STREQ(s->text, "[24 bits per sample PCM format not supported (id 0x40)]");

  const std::string big(20000, 'b');
  GS_SpfResult(s, "%s", big.c_str());
  EXPECT_EQ(std::strlen(s->text), 16347u);
  GS_clear(s);
  GS_ApfResult(s, "%s", big.c_str());
  EXPECT_EQ(std::strlen(s->text), 16347u);
  EXPECT_EQ(s->length, 16347u);
}

TEST(GrowableStringNull, EveryOperationIgnoresANullString) {
  GS_destroy(nullptr);
  GS_set(nullptr, "x", kGSCopy);
  GS_append(nullptr, "x", nullptr);
  GS_SpfResult(nullptr, "%d", 1);
  GS_ApfResult(nullptr, "%d", 1);
  GS_clear(nullptr);
}

TEST(GrowableStringErrno, StrerrorIsTheSystemTextForErrno) {
  errno = ENOENT;
  EXPECT_STREQ(GS_strerror(), std::strerror(ENOENT));
  EXPECT_STREQ(GS_strerror(), "No such file or directory");
}

TEST(FixedPrintBuffer, CutsAt255CharactersAndReturnsTheBuffer) {
  char buf[GS_SPFL];
  const std::string long300(300, 'L');
  EXPECT_EQ(GS_Spf(buf, "%s", long300.c_str()), buf);
  EXPECT_EQ(std::string(buf), long300.substr(0, 255));
  EXPECT_STREQ(GS_Spf(buf, "rate %u", 16000u), "rate 16000");
}

using FixedPrintBufferDeathTest = ::testing::Test;

TEST(FixedPrintBufferDeathTest, SmallNumberInPlaceOfFormatStops) {
  char buf[GS_SPFL];
  EXPECT_DEATH(GS_Spf(buf, reinterpret_cast<const char*>(std::uintptr_t{3}), 1),
               "GS_Spf\\(\\) called with buffer index as first argument, should be pointer to "
               "stack-allocated char buffer\\[GS_SPFL\\]\\.");
}

}  // namespace
}  // namespace kvr
