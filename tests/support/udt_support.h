// The files a trigger object is made from, on the tone task: the committed
// tone model, a phoneme-search file over its names object (version 1 loop of
// the tone phones), a speaker file with anti-speaker data and a feature
// database made for it, and the tone model at 8 kHz. Plus the caller's
// records of users and their recordings as vectors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "kvr.h"
#include "support/temp_dir.h"

namespace kvrtest {

struct UdtFiles {
  TempDir dir;
  std::string model;      // the committed tone model
  std::string phonemes;   // phoneme-search file
  std::string speaker;    // speaker file
  std::string model8k;    // the tone model with 8 kHz front-end constants
  std::string missing;    // a name no file has
  // Writes the files; false with the reason in *why.
  bool make(std::string* why);
};

// Users whose enrollments point into sample vectors the record keeps.
struct UdtUsers {
  std::vector<std::vector<std::vector<std::int16_t>>> audio;  // [user][enrollment]
  std::vector<std::vector<udtEnrollment_t>> enrollments;
  std::vector<kvrUser_t> users;
  // One user per entry of `recordings`, with those recordings (copied).
  explicit UdtUsers(const std::vector<std::vector<std::vector<std::int16_t>>>& recordings);
  kvrUser_t* get() { return users.data(); }
  udtEnrollment_t& at(std::size_t u, std::size_t k) { return enrollments[u][k]; }
};

// A cached user made by hand on the engine heap (the cache takes it over):
// `enrollments` records with signatures firstSignature, firstSignature + 1,
// ..., each a 100 ms segment of 10 frames of 39 values with speech in frames
// 2 to 8 (samples 320 to 1280), phone string "a b c", its sanitised form
// ".pau a b c .pau" (3 vowels), three segments a, b, c over frames 2 to 8, four
// filtered samples, clipping values 0.25 and 1.5, and with `withSearch` the
// phoneme-search files' compiled search. Settings are the object's defaults
// at 16 kHz; bestIdx 0.
kvr::speaker_userCache1* handMadeUser(std::uint32_t firstSignature, std::uint16_t enrollments,
                                      bool withSearch = false);

// The trigger object on UdtFiles, with its session; one per test.
struct UdtTest : testing::Test {
  UdtFiles files;
  kvrSession_t* s = nullptr;
  kvrUdt_t* udt = nullptr;
  void SetUp() override;
  void TearDown() override;
  std::string error() const { return kvrGetLastError(s); }
};

}  // namespace kvrtest
