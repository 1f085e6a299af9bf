// The files of a user-defined trigger: the enrollment cache written and read
// back byte for byte, its first record against bytes written by hand, a
// table of damaged cache files that are refused, and the enrolled trigger's
// search and recogniser files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/heap.h"
#include "kvr.h"
#include "platform/platform.h"
#include "recog/csearch.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "speaker/netconvert.h"
#include "speaker/base/speaker_free.h"
#include "support/log_capture.h"
#include "support/model_builder.h"
#include "support/phoneme_support.h"
#include "support/temp_dir.h"
#include "support/tone_recog_test.h"
#include "support/tone_run.h"
#include "support/udt_support.h"
#include "udt/udt_object.h"

namespace {

using kvrtest::ByteVec;
using kvrtest::handMadeUser;
using kvrtest::ModelFile;
using kvrtest::UdtTest;
using kvrtest::UdtUsers;

// Counts the heap blocks now allocated. Tests read it before and after a refused call: an equal
// count means everything the call made was released.
std::int64_t liveBlocks() { return kvr::plat_allocStats().liveBlocks; }

// Gives the object a cache of these records (NULL: an empty slot).
void setCache(kvrUdt_t* udt, std::initializer_list<kvr::speaker_userCache1*> users) {
  // The old cache is freed before its pointer is overwritten, so the helper can be called on an
  // object that already has one. The records are stored by pointer, not copied, so a record must
  // not be given to two objects.
  kvr::udtCacheFreeAll(udt);
  udt->userCache = kvr::DBAllocArray<kvr::speaker_userCache1*>(users.size());
  std::uint16_t i = 0;
  for (kvr::speaker_userCache1* u : users) udt->userCache[i++] = u;
  // The count includes the NULL entries, so an empty slot keeps its place: {user, NULL, user}
  // gives 3, with the last user at index 2.
  udt->numCachedUsers = i;
}

// Users with `enrollments` recordings each, all without audio.
UdtUsers silentUsers(std::size_t users, std::size_t enrollments) {
  // The nesting is users, then recordings, then samples. silentUsers(3, 2) makes three users with
  // two recordings each, every recording an empty sample vector.
  return UdtUsers(std::vector<std::vector<std::vector<std::int16_t>>>(
      users, std::vector<std::vector<std::int16_t>>(enrollments)));
}

// Appends the value most significant byte first, the order the expected file bytes are in: 36
// becomes 00 00 00 24 in hex.
void be32(ByteVec& b, std::uint32_t v) {
  // The shift has to be signed. After 24, 16, 8 and 0 it becomes -8 and ends the loop, where an
  // unsigned one would wrap and go on.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void be16(ByteVec& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Leaves out the terminating zero. Where the format has one, the caller pushes it, so each byte of
// the expected record shows in the test.
void text(ByteVec& b, const char* t) { b.insert(b.end(), t, t + std::strlen(t)); }

// Adds to the user-defined trigger fixture what the cache tests repeat: a second object to load
// into, and a save that hands back the bytes written.
struct UdtFiles : UdtTest {
  // Makes another object from the fixture's own model files, with nothing cached yet. The caller
  // must destroy it. The check is an EXPECT because the fatal gtest assertions cannot be used in a
  // function that returns a value.
  kvrUdt_t* fresh() {
    kvrUdt_t* u = kvrUdtCreate(s, files.model.c_str(), files.phonemes.c_str(), files.speaker.c_str(), 3, 16000);
    EXPECT_NE(u, nullptr) << error();
    return u;
  }
  // Writes the cache under the given name in the fixture's temporary directory and reads the file
  // back. The file stays there, so a test can load it again by that name.
  ByteVec save(kvrUdt_t* u, const std::string& name) {
    const std::string path = files.dir.file(name);
    EXPECT_EQ(kvrUdtCacheSaveToFile(s, u, path.c_str()), 1) << error();
    return kvrtest::readFile(path);
  }
};

TEST_F(UdtFiles, TheFirstRecordHoldsTheUserCountAsWrittenByHand) {
  setCache(udt, {handMadeUser(10, 1), nullptr});
  const ByteVec bytes = save(udt, "cache.raw");
  ByteVec numUsers;
  // The length word counts the bytes after itself: 11 for the tag with its zero and newline, 4 for
  // the key length, 9 for the key and 12 for the last three words make 36. With the word itself
  // the record is 40 bytes.
  be32(numUsers, 36);
  text(numUsers, "keyed/s32");
  numUsers.push_back(0);
  numUsers.push_back(10);
  // The key length includes the terminating zero: 8 letters and 1.
  be32(numUsers, 9);
  text(numUsers, "numUsers");
  numUsers.push_back(0);
  be32(numUsers, 1);
  // This is the user count. It is 2 although only one slot is filled, because the empty slot is
  // counted and written too.
  be32(numUsers, 2);
  be32(numUsers, 1);
  ASSERT_EQ(numUsers.size(), 40u);
  ASSERT_GT(bytes.size(), 40u);
  EXPECT_EQ(ByteVec(bytes.begin(), bytes.begin() + 40), numUsers);

  // The empty second slot, by hand: 36 bytes of body, bestIdx -1, nothing else set.
  ByteVec empty;
  // The tag is 18 letters, a zero and a newline, so 20 bytes, followed by the 36 of the body. With
  // the length word the whole record takes 60 bytes.
  be32(empty, 20 + 36);
  text(empty, "speaker/userCache1");
  empty.push_back(0);
  empty.push_back(10);
  be16(empty, 0);       // numEnrollments
  be16(empty, 0xFFFF);  // bestIdx -1
  // The two 16-bit fields above are 4 of the 36 body bytes. These 32 zeros are the rest.
  empty.insert(empty.end(), 32, 0);
  ASSERT_GT(bytes.size(), empty.size());
  // The empty slot is the last record, so it is compared from the end of the file. That way the
  // test need not know how long the first user's record is.
  EXPECT_EQ(ByteVec(bytes.end() - static_cast<std::ptrdiff_t>(empty.size()), bytes.end()), empty);
  // The first user's record lies between them, its length word counting its bytes.
  const std::uint32_t first = (std::uint32_t{bytes[40]} << 24) | (std::uint32_t{bytes[41]} << 16) |
                              (std::uint32_t{bytes[42]} << 8) | bytes[43];
  // Count record, length word, first user's body and empty record must add up to the file size
  // exactly, which leaves no room for stray bytes between or after them.
  EXPECT_EQ(40u + 4u + first + empty.size(), bytes.size());
  // The explicit length of 20 is needed because a string built from the bare literal would stop at
  // the embedded zero and lose the newline.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[44]), 20), std::string("speaker/userCache1\0\n", 20));
}

TEST_F(UdtFiles, SaveLoadSaveIsByteIdenticalAndKeepsEveryUserAtItsIndex) {
  // The three slots cover different cases: a user with two enrollments and a stored search, an
  // empty slot, and a user with fewer enrollments than the caller's array has room for.
  setCache(udt, {handMadeUser(100, 2, true), nullptr, handMadeUser(200, 1)});
  const ByteVec first = save(udt, "a.raw");
  kvrUdt_t* other = fresh();
  // The load needs this array to be large enough for the cache, 3 users of 2 enrollments. It also
  // fills in the signatures checked below, which start from the hand-made user's number: 100 and
  // 101 for the first user.
  UdtUsers users = silentUsers(3, 2);
  ASSERT_EQ(kvrUdtCacheLoadFromFile(s, users.get(), 3, other, files.dir.file("a.raw").c_str()), 1) << error();
  EXPECT_EQ(other->numCachedUsers, 3);
  EXPECT_NE(other->userCache[0], nullptr);
  EXPECT_EQ(other->userCache[1], nullptr);
  ASSERT_NE(other->userCache[2], nullptr);
  EXPECT_EQ(other->userCache[0]->enrollments[1].numSearches, 1);
  EXPECT_EQ(users.at(0, 0).audioSignature, 100u);
  EXPECT_EQ(users.at(0, 1).audioSignature, 101u);
  // The empty slot has no signatures to hand out, so this user's stays 0.
  EXPECT_EQ(users.at(1, 0).audioSignature, 0u);
  EXPECT_EQ(users.at(2, 0).audioSignature, 200u);
  EXPECT_EQ(users.at(2, 1).audioSignature, 0u);  // beyond the cached enrollments
  // Comparing whole files covers every field that is written, without a separate check for each,
  // and shows that the empty slot is written back in its place.
  EXPECT_EQ(save(other, "b.raw"), first);
  kvrUdtDestroy(other);
}

TEST_F(UdtFiles, ACheckedCacheWorksWithoutItsAudioAfterAReload) {
  // These recordings go through the real check, so the saved records hold computed features and
  // searches instead of the hand-made values of the other tests.
  UdtUsers users({{kvrtest::abcToneRecording(1).samples, kvrtest::abcToneRecording(2).samples},
                  {kvrtest::abcToneRecording(3).samples, kvrtest::abcToneRecording(4).samples}});
  std::uint64_t flags[2][2] = {}, summary[2] = {};
  for (std::uint16_t u = 0; u < 2; ++u)
    ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), u, &summary[u], flags[u], nullptr), 1) << error();
  const ByteVec first = save(udt, "checked.raw");

  kvrUdt_t* other = fresh();
  // This array has the same shape but no samples, so results below that match the first check can
  // only come from the loaded cache.
  UdtUsers reloaded = silentUsers(2, 2);
  ASSERT_EQ(kvrUdtCacheLoadFromFile(s, reloaded.get(), 2, other, files.dir.file("checked.raw").c_str()), 1)
      << error();
  EXPECT_EQ(save(other, "again.raw"), first);
  for (std::uint16_t u = 0; u < 2; ++u) {
    SCOPED_TRACE(u);
    // Confirmed before the check is run again, since a user who was not fully cached would need
    // the audio that this array does not have.
    ASSERT_EQ(kvr::udtUserFullyCached(reloaded.get(), other, u), 1);
    std::uint64_t f[2] = {}, sum = 0;
    ASSERT_EQ(kvrUdtCheckEnrollments(s, other, reloaded.get(), u, &sum, f, nullptr), 1) << error();
    EXPECT_EQ(sum, summary[u]);
    EXPECT_EQ(f[0], flags[u][0]);
    EXPECT_EQ(f[1], flags[u][1]);
  }
  // The choice redone from the cache alone gives the same records.
  EXPECT_EQ(save(other, "rechecked.raw"), first);
  kvrUdtDestroy(other);
}

TEST_F(UdtFiles, SaveRefusals) {
  // Set up before the first refused call, so that the log lines of the refusals are captured for
  // the check further down.
  kvrtest::LogCapture log;
  EXPECT_EQ(kvrUdtCacheSaveToFile(s, nullptr, files.dir.file("x").c_str()), 0);
  EXPECT_EQ(error(), "kvrUdtCacheSaveToFile failed: Udt object not found.");
  // The fixture's object has no users at this point, so this call has to come before setCache
  // below.
  EXPECT_EQ(kvrUdtCacheSaveToFile(s, udt, files.dir.file("x").c_str()), 0);
  EXPECT_EQ(error(), "kvrUdtCacheSaveToFile failed: Number of users cannot be zero");
  // The remaining refusals need a filled cache, otherwise the user count would be refused before
  // the file name is looked at.
  setCache(udt, {handMadeUser(1, 1)});
  EXPECT_EQ(kvrUdtCacheSaveToFile(s, udt, nullptr), 0);
  EXPECT_EQ(error(), "kvrUdtCacheSaveToFile failed: file name is NULL");
  const std::string unwritable = files.dir.file("no-such-dir/cache.raw");
  EXPECT_EQ(kvrUdtCacheSaveToFile(s, udt, unwritable.c_str()), 0);
  EXPECT_EQ(error(), "kvrUdtCacheSaveToFile failed: can't open file for writing");
  ASSERT_FALSE(log.texts().empty());
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the log line open.
  EXPECT_EQ(log.texts().back().rfind("kvrUdtCacheSaveToFile: ERROR=", 0), 0u) << log.texts().back();
  // Without a session there is no error text to ask for, so only the return value is checked.
  EXPECT_EQ(kvrUdtCacheSaveToFile(nullptr, udt, files.dir.file("x").c_str()), 0);
  // The cache is left as it was.
  EXPECT_EQ(udt->userCache[0]->enrollments[0].audioSignature, 1u);
}

// The records of a cache file, each changed before it is written.
ByteVec cacheBytes(std::int32_t numUsers, std::initializer_list<std::function<void(kvr::speaker_userCache1&)>> users,
                   bool countFirst = true) {
  // The count is written as given and not taken from the list of users, so a case can make the two
  // disagree or use a negative count.
  ModelFile f;
  if (countFirst) f.keyedS32("numUsers", {numUsers});
  for (const auto& change : users) {
    // Each record starts as the same user with two enrollments and stored searches, and is changed
    // before it is added. A case therefore differs from the undamaged file only by its own change.
    kvr::speaker_userCache1* u = handMadeUser(50, 2, true);
    change(*u);
    f.add("speaker/userCache1", u);
  }
  if (!countFirst) f.keyedS32("numUsers", {numUsers});
  return f.bytes();
}

TEST_F(UdtFiles, LoadRefusesDamagedAndMismatchedFiles) {
  const auto same = [](kvr::speaker_userCache1&) {};
  const std::string corrupt = "kvrUdtCacheLoadFromFile failed: Cache record is corrupt: ";
  const std::string load = "kvrUdtCacheLoadFromFile failed: ";
  // One user with two enrollments, undamaged. The cuts and the huge count below are made from
  // copies of these bytes.
  ByteVec good = cacheBytes(1, {same});
  // An empty message means that only the start of the error text is checked. The array sizes
  // default to 2 by 2, enough for one hand-made user, so a refusal comes from the damage unless a
  // case changes them or brings more users.
  struct Case {
    const char* name;
    ByteVec bytes;
    std::string message;
    std::size_t arrayUsers = 2, arrayEnrollments = 2;
  };
  // The hand-made enrollment has 1600 samples with speech at 320..1280, and 10 frames with speech
  // at 2..8. Most changes go just past one such limit: end sample 1601, segment frames 11 or best
  // index 2 of 2. The others swap an order, such as a start at 1300 with the end still at 1280.
  std::vector<Case> cases = {
      {"three users for two", cacheBytes(3, {same, same, same}),
       load + "Cache contains more users than kvrUser_t structure allows. Increase users?"},
      {"more enrollments than the user has", good,
       load + "Cache contains more enrollments than kvrUser_t structure allows. Increase enrollments?", 2, 1},
      {"a user before the count", cacheBytes(1, {same}, false), load + "internal error: udtCache unallocated"},
      {"negative count", cacheBytes(-1, {}), load + "Cache has a negative number of users"},
      {"more user records than the count", cacheBytes(1, {same, same}),
       load + "Cache contains more user records than its numUsers value"},
      {"a search file", kvrtest::readFile(kvrtest::tone::committedSearchPath("spot-abc.raw")),
       load + "Unsupported udt cache type"},
      {"best index past the enrollments", cacheBytes(1, {[](auto& u) { u.bestIdx = 2; }}),
       corrupt + "best enrollment 2 of 2"},
      {"best index below -1", cacheBytes(1, {[](auto& u) { u.bestIdx = -2; }}), corrupt + "best enrollment -2 of 2"},
      {"unterminated phone string",
       cacheBytes(1, {[](auto& u) { u.enrollments[1].pronun[u.enrollments[1].pronunLen - 1] = 'x'; }}),
       corrupt + "enrollment 1: unterminated pronunciation"},
      {"unterminated sanitised string",
       cacheBytes(1, {[](auto& u) { u.enrollments[0].sanitizedPronun[u.enrollments[0].sanitizedLen - 1] = 'x'; }}),
       corrupt + "enrollment 0: unterminated pronunciation"},
      {"speech past the segment", cacheBytes(1, {[](auto& u) { u.enrollments[0].speechEnd = 1601; }}),
       corrupt + "enrollment 0: speech span 320..1601 outside the segment of 1600 samples"},
      {"speech ends before it starts", cacheBytes(1, {[](auto& u) { u.enrollments[0].speechStart = 1300; }}),
       corrupt + "enrollment 0: speech span 1300..1280 outside the segment of 1600 samples"},
      {"negative speech start", cacheBytes(1, {[](auto& u) { u.enrollments[0].speechStart = -1; }}),
       corrupt + "enrollment 0: speech span -1..1280 outside the segment of 1600 samples"},
      {"segment frames past the features", cacheBytes(1, {[](auto& u) { u.enrollments[0].segmentFrames = 11; }}),
       corrupt + "enrollment 0: speech frames 2..8 outside the 11 segment frames of 10"},
      {"speech frames past the segment", cacheBytes(1, {[](auto& u) { u.enrollments[0].speechEndFrame = 11; }}),
       corrupt + "enrollment 0: speech frames 2..11 outside the 10 segment frames of 10"},
      {"fewer noisy frames",
       cacheBytes(1,
                  {[](auto& u) {
                    // Frame count, shape and value count are lowered together to 9 frames of 39
                    // values. The noisy features stay consistent in themselves, so what is refused
                    // is their mismatch with the 10 clean frames.
                    auto& f = u.enrollments[0].noisyFeats;
                    f.numFrames = f.shape[0] = 9;
                    f.numValues = 9 * 39;
                  }}),
       corrupt + "enrollment 0: 9 noisy frames for 10 clean ones"},
      {"frames of another size",
       cacheBytes(1,
                  {[](auto& u) {
                    // Clean and noisy features are changed alike, 10 frames of 3 values making 30,
                    // so neither their sizes nor a difference between them is refused first, only
                    // the frame size of 3.
                    for (auto* f : {&u.enrollments[0].cleanFeats, &u.enrollments[0].noisyFeats}) {
                      f->featDim = f->shape[1] = 3;
                      f->numValues = 30;
                    }
                  }}),
       corrupt + "enrollment 0: clean features of 3 values, not 39"},
      {"frame values for fewer frames", cacheBytes(1, {[](auto& u) { u.enrollments[1].cleanFeats.numFrameInfo = 4; }}),
       corrupt + "enrollment 1: clean features: 4 frame values for 10 frames"},
      {"a segment past the frames", cacheBytes(1, {[](auto& u) { u.enrollments[0].segments.segEnd[2] = 11; }}),
       corrupt + "enrollment 0: segment 2 spans frames 6..11 of 10"},
      {"a segment ending before it begins",
       cacheBytes(1, {[](auto& u) { u.enrollments[0].segments.segBegin[1] = 5, u.enrollments[0].segments.segEnd[1] = 4; }}),
       corrupt + "enrollment 0: segment 1 spans frames 5..4 of 10"},
      {"a category the network lacks", cacheBytes(1, {[](auto& u) { u.enrollments[0].segments.segCat[0] = 999; }}),
       corrupt + "enrollment 0: segment 0 has category 999 of 4"},
      {"two searches",
       cacheBytes(1,
                  {[](auto& u) {
                    kvr::speaker_enrollCache1& e = u.enrollments[0];
                    // The searches of an enrollment lie in one array, so two of them need a new
                    // block that replaces the single one.
                    kvr::searchfC* two = kvr::DBAllocArray<kvr::searchfC>(2);
                    std::memcpy(&two[0], e.search, sizeof *two);
                    kvr::searchfC* copy = kvr::cloneCompiledSearch(e.search);
                    // The copy's struct is moved into the array byte by byte, pointers included.
                    // Its contents now belong to two[1], so only the outer block is freed below;
                    // freeing its contents as well would leave two[1] with dangling pointers.
                    std::memcpy(&two[1], copy, sizeof *two);
                    kvr::DBFree(copy);
                    kvr::DBFree(e.search);
                    e.search = two;
                    // The count is raised to match the array, so the writer finds two complete
                    // searches and the loader has only their number to object to.
                    e.numSearches = 2;
                  }}),
       corrupt + "enrollment 0: 2 searches"},
      {"a broken search", cacheBytes(1, {[](auto& u) { u.enrollments[1].search->wordCount = u.enrollments[1].search->nameCount + 1; }}), ""},
  };
  // Damage to the bytes themselves: a cut anywhere and an impossible count.
  for (std::size_t cut = 1; cut < good.size(); cut += good.size() / 23 + 1)
    if (cut != 40)  // the count alone is a valid file
      cases.push_back({"cut", ByteVec(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)), ""});
  ByteVec huge = good;
  // The offset skips the 40-byte count record, the 4-byte length word and the 20-byte tag. It
  // lands on the first two bytes of the body, the enrollment count, which becomes 65535 while the
  // file stays as short as before.
  huge[40 + 4 + 20] = 0xFF;  // the first user's enrollment count
  huge[40 + 4 + 21] = 0xFF;
  cases.push_back({"a huge enrollment count", huge, load + "Failed to read udt cache file."});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the object is made, so that the count after destroying it must be the same
    // again.
    const std::int64_t before = liveBlocks();
    kvrUdt_t* u = fresh();
    const std::string path = files.dir.file("damaged.raw");
    kvrtest::writeFile(path, c.bytes);
    UdtUsers users = silentUsers(c.arrayUsers, c.arrayEnrollments);
    EXPECT_EQ(kvrUdtCacheLoadFromFile(s, users.get(), static_cast<std::uint16_t>(c.arrayUsers), u, path.c_str()), 0);
    if (!c.message.empty())
      EXPECT_EQ(error(), c.message);
    else
      EXPECT_EQ(error().rfind(load, 0), 0u) << error();
    // A refusal must report no cached users, even when it came after some records had been read.
    // The slot array itself can remain until the object is destroyed.
    EXPECT_EQ(u->numCachedUsers, 0);
    kvrUdtDestroy(u);
    // Compared only after the destroy, so it covers both what the failed load released itself and
    // what it left to the object.
    EXPECT_EQ(liveBlocks(), before);
  }
}

TEST_F(UdtFiles, LoadRefusalsOfTheCallItself) {
  const std::string path = files.dir.file("good.raw");
  setCache(udt, {handMadeUser(5, 1)});
  save(udt, "good.raw");
  UdtUsers users = silentUsers(1, 1);
  // One object serves the refusals in turn. The earlier ones must leave its cache untouched, or
  // the later calls would be told that the cache is active instead of giving their own message.
  kvrUdt_t* u = fresh();
  EXPECT_EQ(kvrUdtCacheLoadFromFile(s, users.get(), 1, nullptr, path.c_str()), 0);
  EXPECT_EQ(error(), "kvrUdtCacheLoadFromFile failed: Udt object not found.");
  EXPECT_EQ(kvrUdtCacheLoadFromFile(s, users.get(), 1, u, nullptr), 0);
  EXPECT_EQ(error(), "kvrUdtCacheLoadFromFile failed: file name is NULL");
  EXPECT_EQ(kvrUdtCacheLoadFromFile(s, users.get(), 1, u, files.missing.c_str()), 0);
  EXPECT_EQ(error(), "kvrUdtCacheLoadFromFile failed: Failed to read udt cache file.");
  EXPECT_EQ(kvrUdtCacheLoadFromFile(s, nullptr, 1, u, path.c_str()), 0);
  EXPECT_EQ(error(), "kvrUdtCacheLoadFromFile failed: kvrUser_t array is NULL");
  UdtUsers noArray = silentUsers(1, 1);
  // The user entry exists but has no array to put signatures in, which the load finds only when it
  // comes to store that user.
  noArray.users[0].enrollments = nullptr;
  EXPECT_EQ(kvrUdtCacheLoadFromFile(s, noArray.get(), 1, u, path.c_str()), 0);
  EXPECT_EQ(error(), "kvrUdtCacheLoadFromFile failed: kvrUser_t entry has no enrollments");
  // That refusal came after the slot array was made: the cache is now active.
  EXPECT_EQ(kvrUdtCacheLoadFromFile(s, users.get(), 1, u, path.c_str()), 0);
  EXPECT_EQ(error(), "kvrUdtCacheLoadFromFile failed: User cache is active. It must be empty to load from file.");
  kvrUdtDestroy(u);
  // A checked object is active too.
  EXPECT_EQ(kvrUdtCacheLoadFromFile(s, users.get(), 1, udt, path.c_str()), 0);
  EXPECT_EQ(error(), "kvrUdtCacheLoadFromFile failed: User cache is active. It must be empty to load from file.");
  // Records without the count, and counts without a value or twice.
  ModelFile noValue;
  // The key is right but the list of values is empty, so there is nothing to read the count from.
  noValue.keyedS32("numUsers", {});
  ModelFile twice;
  twice.keyedS32("numUsers", {1});
  twice.keyedS32("numUsers", {1});
  ModelFile otherKey;
  // A key the loader does not know comes first and must be passed over; the count after it is then
  // read as usual.
  otherKey.keyedS32("numUsersX", {1});
  otherKey.keyedS32("numUsers", {0});
  struct Case {
    const char* name;
    const ModelFile* file;
    const char* message;
  };
  const Case cases[] = {
      {"count without a value", &noValue, "kvrUdtCacheLoadFromFile failed: numUsers record holds no value"},
      {"two counts", &twice, "kvrUdtCacheLoadFromFile failed: Cache has more than one numUsers record"},
      {"another key, then no users", &otherKey, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an object of its own, because a refused load can leave the cache active and
    // the next case would then be refused for that.
    kvrUdt_t* v = fresh();
    ASSERT_TRUE(c.file->write(path));
    if (*c.message) {
      EXPECT_EQ(kvrUdtCacheLoadFromFile(s, users.get(), 1, v, path.c_str()), 0);
      EXPECT_EQ(error(), c.message);
    } else {
      // A count of 0 with no user records loads successfully, although saving an object without
      // users is refused.
      EXPECT_EQ(kvrUdtCacheLoadFromFile(s, users.get(), 1, v, path.c_str()), 1) << error();
      EXPECT_EQ(v->numCachedUsers, 0);
    }
    kvrUdtDestroy(v);
  }
}

// The enrolled trigger's files, here from the trigger recogniser and the tone
// task's spotting search.
TEST_F(UdtFiles, TriggerFilesAreWrittenOnlyWhereNamed) {
  // This recogniser belongs to the trigger object, so the test uses it without destroying it. The
  // search is the test's own and is destroyed at the end.
  kvrRecog_t* r = udt->triggerRecog;
  kvrSearch_t* search =
      kvrSearchCreateFromFile(s, r, kvrtest::tone::committedSearchPath("spot-abc.raw").c_str(), 1);
  ASSERT_NE(search, nullptr) << error();
  // A known delay to look for after loading. It is put on the recogniser before saving and has to
  // come back through the search file.
  r->delayMs = 250;
  kvrtest::TempDir out;
  // A missing file and an empty one both count as absent, so a file that was opened but never
  // filled does not pass as written.
  auto exists = [&](const char* name) { return !kvrtest::readFile(out.file(name)).empty(); };
  // A missing file name means that this part is not wanted. With both missing there is nothing to
  // do, and the call succeeds even without a search or recogniser.
  EXPECT_EQ(kvrUdtSaveToFile(s, search, r, nullptr, nullptr), 1);
  EXPECT_EQ(kvrUdtSaveToFile(s, nullptr, nullptr, nullptr, nullptr), 1);
  // The recogniser can be saved without any search, but the cases below show that a search file
  // needs both objects.
  EXPECT_EQ(kvrUdtSaveToFile(s, nullptr, r, nullptr, out.file("r1").c_str()), 1) << error();
  EXPECT_TRUE(exists("r1"));
  EXPECT_EQ(kvrRecogSearchSaveToFile(s, search, r, out.file("s2").c_str(), out.file("r2").c_str()), 1) << error();
  EXPECT_TRUE(exists("s2"));
  EXPECT_TRUE(exists("r2"));

  // The files load as an ordinary recogniser and search; the search brings the delay.
  kvrRecog_t* loaded = kvrRecogCreateFromFile(s, out.file("r2").c_str(), 4000, 0, 0);
  ASSERT_NE(loaded, nullptr) << error();
  kvrSearch_t* loadedSearch = kvrSearchCreateFromFile(s, loaded, out.file("s2").c_str(), 1);
  ASSERT_NE(loadedSearch, nullptr) << error();
  // The recogniser file alone is not relied on here: the delay is read after the search was
  // created on the loaded recogniser.
  EXPECT_EQ(loaded->delayMs, 250);
  kvrSearchDestroy(loadedSearch);
  kvrRecogDestroy(loaded);

  const std::string f = "kvrUdtSaveToFile failed: ";
  struct Case {
    const char* name;
    kvrSearch_t* search;
    kvrRecog_t* recog;
    std::string searchFile, recogFile;
    std::string message;
  };
  // An empty name stands for no file and is passed as NULL. The two unwritable cases name a
  // directory that was never made and give the other file a good path, which shows the order of
  // writing: search first, then recogniser.
  const Case cases[] = {
      {"no search for its file", nullptr, r, out.file("s3"), "", f + "search object not found"},
      {"no recogniser for its file", search, nullptr, "", out.file("r3"), f + "recog object not found"},
      {"no recogniser for the search file", search, nullptr, out.file("s4"), "", f + "recog object not found"},
      {"search file unwritable", search, r, out.file("none/s5"), out.file("r5"),
       f + "failed to write search to file"},
      {"recogniser file unwritable", search, r, out.file("s6"), out.file("none/r6"),
       f + "failed to write recognizer to file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kvrUdtSaveToFile(s, c.search, c.recog, c.searchFile.empty() ? nullptr : c.searchFile.c_str(),
                               c.recogFile.empty() ? nullptr : c.recogFile.c_str()),
              0);
    EXPECT_EQ(error(), c.message);
  }
  EXPECT_FALSE(exists("s3"));
  EXPECT_FALSE(exists("r3"));
  EXPECT_FALSE(exists("s4"));
  EXPECT_FALSE(exists("r5"));  // a failed search write leaves the recogniser file unwritten
  EXPECT_TRUE(exists("s6"));   // and a failed recogniser write the search file written
  kvrSearchDestroy(search);
}

}  // namespace

namespace combine {

// kvrSpeakerCombineAndSaveToFile on the tone recogniser with the spotting
// search "abc": subject 1 gets the model's own network as its adapted one.
struct CombineAndSave : kvrtest::ToneRecogTest {
  kvrtest::TempDir out;
  void SetUp() override {
    // A fatal assertion in the base class only leaves the base SetUp. This wrapper makes it end
    // this one too, before the recogniser is used.
    ASSERT_NO_FATAL_FAILURE(ToneRecogTest::SetUp());
    ASSERT_EQ(kvrSpeakerInit(s, r, 1, 4), 1) << error();
    // The subject is looked up by its number, because its position in the array need not be the
    // same.
    const std::uint16_t idx = kvr::Speaker_findSubjectIdx(r->speaker, 1);
    ASSERT_NE(idx, kvr::kNoSubject);
    kvr::speaker_spkrSubject2& subject = r->speaker->subjects[idx];
    // A clone, so that the subject and the model do not share one network and each can be released
    // separately.
    subject.net = kvr::Speaker_cloneCnn(r->modelInfo->net);
    subject.numNets = 1;
  }
  bool exists(const std::string& name) const { return !kvrtest::readFile(out.file(name)).empty(); }
};

TEST_F(CombineAndSave, WritesTheCombinedPairAndHandsBackTheSearch) {
  kvrSearch_t* combined =
      kvrSpeakerCombineAndSaveToFile(s, r, nullptr, run.search(), 1, out.file("s").c_str(), out.file("r").c_str());
  ASSERT_NE(combined, nullptr) << error();
  ASSERT_NE(combined->fast, nullptr);
  // Loading the two files back shows that they work as an ordinary pair, with the search created
  // on the recogniser saved beside it.
  kvrRecog_t* loaded = kvrRecogCreateFromFile(s, out.file("r").c_str(), 4000, 0, 0);
  ASSERT_NE(loaded, nullptr) << error();
  kvrSearch_t* loadedSearch = kvrSearchCreateFromFile(s, loaded, out.file("s").c_str(), 1);
  ASSERT_NE(loadedSearch, nullptr) << error();
  EXPECT_EQ(loaded->delayMs, r->delayMs);
  kvrSearchDestroy(loadedSearch);
  kvrRecogDestroy(loaded);
  // The returned search belongs to the caller and has to be destroyed even when it was also
  // written to a file.
  kvrSearchDestroy(combined);
}

TEST_F(CombineAndSave, WithoutFileNamesNothingIsWrittenAndTheSearchComesBack) {
  kvrSearch_t* combined = kvrSpeakerCombineAndSaveToFile(s, r, nullptr, run.search(), 1, nullptr, nullptr);
  ASSERT_NE(combined, nullptr) << error();
  ASSERT_NE(combined->fast, nullptr);
  kvrSearchDestroy(combined);
}

TEST_F(CombineAndSave, FailuresGiveNoSearch) {
  // The setup has already allocated its blocks by now, so the count covers just the refused calls
  // below.
  const std::int64_t before = liveBlocks();
  EXPECT_EQ(kvrSpeakerCombineAndSaveToFile(nullptr, r, nullptr, run.search(), 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(kvrSpeakerCombineAndSaveToFile(s, nullptr, nullptr, run.search(), 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(error(), "kvrSpeakerCombineAndSaveToFile failed: recog object not found");
  EXPECT_EQ(kvrSpeakerCombineAndSaveToFile(s, r, nullptr, nullptr, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(error(), "kvrSpeakerCombine failed: empty search objects");
  // SetUp initialised subject 1, and 9 is a number it never asked for.
  EXPECT_EQ(kvrSpeakerCombineAndSaveToFile(s, r, nullptr, run.search(), 9, nullptr, nullptr), nullptr);
  EXPECT_EQ(error(), "kvrSpeakerCombine failed: subject not found in speaker object");
  // Checked before the last case, so it covers the refusals that stop before a combined search is
  // ready to be saved.
  EXPECT_EQ(liveBlocks(), before);
  // Here combining succeeds and saving fails. The caller still gets no search, and the text names
  // kvrUdtSaveToFile, which does the writing.
  EXPECT_EQ(kvrSpeakerCombineAndSaveToFile(s, r, nullptr, run.search(), 1, out.file("none/s").c_str(),
                                           out.file("r").c_str()),
            nullptr);
  EXPECT_EQ(error(), "kvrUdtSaveToFile failed: failed to write search to file");
  // The recogniser's path is a good one, but it is written after the search, so the failed search
  // write leaves it without a file.
  EXPECT_FALSE(exists("r"));
}

}  // namespace combine
