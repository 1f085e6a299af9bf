// The tone task run end to end through the public calls only: a session, a
// recogniser on the committed tone model (models/tone/acoustic.raw) and one of
// the committed searches bound to it, fed a stream in pieces of a chosen size,
// with the spots or the N-best list read back as kvrRecogResult gives them.
//
//   kvrtest::tone::ToneRun run;
//   ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
//   std::vector<kvrtest::tone::Spot> spots;
//   ASSERT_TRUE(run.spot(stream.samples, 160, &spots)) << run.error();
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kvr.h"
#include "support/tone_task.h"

namespace kvrtest::tone {

// models/tone/<name> of the source tree.
std::string committedSearchPath(const std::string& name);

// The largest pipe call of the tone runs (250 ms at 16 kHz): recognisers are
// made for it, so every run of a stream has the same frame buffers and the
// same flush whatever its piece size.
inline constexpr std::uint64_t kLargestPiece = 4000;

// Spot::reportedAt of a spot that only the end-of-input flush reported.
inline constexpr std::uint64_t kReportedByFlush = std::numeric_limits<std::uint64_t>::max();

// One spot, as kvrRecogResult gives it after a pipe call reported state 3.
struct Spot {
  std::string text;
  std::int64_t startMs = 0;  // start of the first word-timing line
  std::int64_t endMs = 0;    // end of the last word-timing line
  float score = 0.0f;
  // Samples at the recogniser's rate piped in before the call that reported
  // the spot returned (the pipe position), or kReportedByFlush.
  std::uint64_t reportedAt = 0;
};

// One entry of a word-list search's N-best list.
struct Hypothesis {
  std::string text;
  float score = 0.0f;
};

class ToneRun {
 public:
  ToneRun();
  ~ToneRun();
  ToneRun(const ToneRun&) = delete;
  ToneRun& operator=(const ToneRun&) = delete;

  // Makes the recogniser (no speech detector, pipe calls of up to
  // bufferSamples) and loads and binds the committed search `name` (nbest
  // for a word-list search). False with the reason in error().
  bool open(const std::string& name, std::uint16_t nbest = 0, std::uint64_t bufferSamples = kLargestPiece);

  // Makes the recogniser from the model file at modelPath (the committed
  // model when empty) without binding a search. False with the reason.
  bool openModel(const std::string& modelPath = "", std::uint64_t bufferSamples = kLargestPiece);
  // Binds search (NULL fails) and takes it over; a search bound before is
  // destroyed. False with the reason in error().
  bool bind(kvrSearch_t* search);

  // kvrRecogReset: the next stream's times start at 0 again.
  bool reset();

  kvrSession_t* session() { return session_; }
  kvrRecog_t* recog() { return recog_; }
  kvrSearch_t* search() { return search_; }
  const std::string& error() const { return error_; }

  // Pipes the samples (at the recogniser's rate) in mode 2, `piece` samples
  // per call, reads the spot after every state 3, then flushes. Appends the
  // spots in the order they were reported.
  bool spot(const std::vector<std::int16_t>& samples, std::size_t piece, std::vector<Spot>* spots);

  // The same for audio at `inputRate`: each `piece` input samples go through
  // kvrRecogSampleConvert, and what it gives is piped (in parts of at most
  // the recogniser's buffer); at the end the converter and then the
  // recogniser are flushed.
  bool spotConverted(const std::vector<std::int16_t>& samples, std::uint32_t inputRate, std::size_t piece,
                     std::vector<Spot>* spots);

  // Pipes the whole utterance in mode 2, flushes, and reads the N-best list
  // until kvrRecogResult gives no text.
  bool recognise(const std::vector<std::int16_t>& samples, std::size_t piece, std::vector<Hypothesis>* list);

 private:
  bool fail(const char* call);
  // One pipe call of n samples; on state 3 the spot is read and appended.
  bool pipe(const std::int16_t* samples, std::size_t n, std::vector<Spot>* spots);
  bool flush(std::vector<Spot>* spots);
  // Converts n samples at inputRate (n = 0 flushes the converter) and pipes the result.
  bool convertAndPipe(std::uint32_t inputRate, const std::int16_t* samples, std::size_t n, std::vector<Spot>* spots);
  bool readSpot(std::uint64_t reportedAt, std::vector<Spot>* spots);

  kvrSession_t* session_ = nullptr;
  kvrRecog_t* recog_ = nullptr;
  kvrSearch_t* search_ = nullptr;
  std::uint64_t bufferSamples_ = kLargestPiece;
  std::uint64_t piped_ = 0;  // samples piped since open
  std::string error_;
};

// Spots compared with a scene's truth. A spot finds a phrase item when its
// text is the item's and its end lies within the tolerance of the item's end;
// each item is found at most once (the nearest end wins).
struct SpotMatch {
  std::vector<long> itemOfSpot;       // per spot: index into scene.items, -1 for a false spot
  std::vector<std::size_t> missed;    // indices into scene.items of the phrase items not found
  std::size_t phrases = 0;            // phrase items in the scene
  std::size_t falseSpots() const;
  // One line per false spot (with the items it overlaps) and per missed item.
  std::string describe(const Scene& scene, const std::vector<Spot>& spots) const;
};
SpotMatch matchSpots(const Scene& scene, const std::vector<Spot>& spots, const std::string& phrase,
                     double toleranceMs);

// Milliseconds of a time counted in task samples (16 kHz).
inline double taskMs(std::uint64_t samples) { return static_cast<double>(samples) / kSamplesPerMs; }

// Parses word-timing lines "<start ms> <end ms> <label> <score>\n" into the
// spot's start (first line) and end (last line). False for a text without a
// well-formed line.
bool parseWordTimes(const char* text, Spot* spot);

}  // namespace kvrtest::tone
