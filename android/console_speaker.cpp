/*
 * Runs three speaker demos on the kvr engine: enrolling and verifying one user, identifying one of
 * several users from audio handed in buffer by buffer, and enrolling two users with phrases of
 * their own choice. The first and the last are blocking calls: captureLoop feeds them from a
 * DemoAudioSource, the recordings are copied into kvrUser_t records, and the enrolled recogniser
 * and search are saved, loaded again from those files and tested. Each keeps its objects in one
 * struct whose fail() gives them back and returns 1, so an error exit is one return statement.
 * Identification keeps its state in a DemoHandle and is called in the order init, pipe until it
 * returns 2, result, and at the end close. A 0 from pipe or result leaves no handle to close.
 */
#include "android/console_speaker.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "android/demolog.h"
#include "core/fixed.h"
#include "platform/platform.h"

namespace kvr {

namespace {

constexpr std::size_t kPathBytes = 512;
using Path = char[kPathBytes];

// The buffer size given to each kvrRecogCreateFromFile call here. 65535 samples of 16 bits are the
// 131070 bytes that Console_sidPipe accepts at most.
constexpr std::uint64_t kLargestBuffer = 65535;
constexpr std::uint16_t kBackoffDefault = 65535;  // -1: the detector's own lead-in
constexpr std::uint8_t kPipeDetector = 1;
constexpr std::uint8_t kPipeSpot = 2;
constexpr std::uint16_t kEnrollments = 3;
constexpr std::uint16_t kTests = 3;
// In samples: 7000 detected samples reach the trigger recogniser as pieces of 2400, 2400 and 2200.
constexpr std::uint64_t kTriggerChunk = 2400;
// Attempts without a stored recording end the demo after this many: a
// source that never brings the phrase must not keep it waiting for ever.
constexpr std::uint32_t kMostEnrollAttempts = 12;
constexpr const char* kIgnoreDefault = "IGNORE_SV_DEFAULT";

// The longest file name the demos put after the directory text.
constexpr std::size_t kLongestName = 40;
// 512 - 1 - 40 = 471 characters, the 1 being the terminator. The demos check the directory against
// this once at their start, and the path building further down relies on it.
constexpr std::size_t kLongestDirectory = kPathBytes - 1 - kLongestName;
// This name is exactly 40 characters long, so it just fits; sizeof counts the terminator, hence
// the - 1. The assertion looks at this literal alone: a longer file name added elsewhere needs
// both it and kLongestName changed.
static_assert(sizeof "trigger_hey_computer_enrolled_search.raw" - 1 <= kLongestName);

// snprintf returns the length the whole text needs, not what it wrote, so 511 still fits and 512
// already means a cut path. The callers here drop the result, which holds as long as they have
// checked the directory length and the name stays within kLongestName.
bool makePath(Path& path, const char* dir, const char* name) {
  const int n = std::snprintf(path, kPathBytes, "%s%s", dir, name);
  return n >= 0 && static_cast<std::size_t>(n) < kPathBytes;
}

// Writes to the platform log and not to the DemoPrinter, unlike the "Panic" and "ERROR" lines of
// the other two demos.
void logFailure(const char* label, const char* text) {
  plat_logPrint(kLogInfo, kDemoLogTag, "%s - %s", label, text);
}

// The wait after an empty poll. With kDemoIdlePolls empty polls in a row allowed, a silent source
// is given up after roughly pauseMs times that number; with pauseMs at 0 the polls follow each
// other without a wait.
void pause(const DemoAudioSource& audio) {
  if (audio.pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(audio.pauseMs));
}

}  // namespace

// ---- Shared pieces of the trigger demos ----

const char* checkFlagsText(std::uint32_t flags) {
  // The texts come out in table order, lowest bit first, whatever the flags mean. The entry with
  // bit 0 ends the walk and has to stay last; a flag bit without an entry adds no text.
  static const struct {
    std::uint32_t bit;
    const char* name;
  } kCheckFlagTextTable[] = {
      {0x1, "energy_min"},     {0x2, "energy_std_dev"},     {0x4, "sil_beg_msec"},  {0x8, "sil_end_msec"},
      {0x10, "snr"},           {0x20, "score_diff"},        {0x40, "clipping_percent"},
      {0x80, "clipping_msec"}, {0x100, "poor_recordings"},  {0x200, "spot"},        {0x400, "vowel_dur"},
      {0, nullptr},
  };
  // 11 names with their joiners fit well within this.
  static char text[256];
  // The result lives in one static buffer, so the next call overwrites it: print or copy it first,
  // do not use two results in one statement, and do not call this from two threads at once. A
  // value of 0 gives the empty text.
  text[0] = '\0';
  if (flags == 0) return text;
  bool first = true;
  for (std::size_t i = 0; kCheckFlagTextTable[i].bit != 0 && flags != 0; ++i) {
    const auto& e = kCheckFlagTextTable[i];
    if (!(flags & e.bit)) continue;
    // Clearing the bit before choosing the joiner tells whether more names follow. For 0x13,
    // energy_min leaves 0x12; then energy_std_dev leaves 0x10 and is joined with a comma; then snr
    // leaves 0 and is joined with " and ": "energy_min, energy_std_dev and snr".
    flags &= ~e.bit;
    // The size given to strncat leaves out the terminator it adds itself, hence the - 1.
    if (!first) std::strncat(text, flags ? ", " : " and ", sizeof text - std::strlen(text) - 1);
    std::strncat(text, e.name, sizeof text - std::strlen(text) - 1);
    first = false;
  }
  return text;
}

namespace {

// Frees what a demo's user record holds and empties it.
void freeUserContents(kvrUser_t* user) {
  // The engine's record declares these pointers const, but newUser, appendEnrollment and
  // Console_udtsid allocated what they point to with plat_sysMalloc. A record holding literals or
  // engine memory must not come here.
  plat_sysFree(const_cast<char*>(user->userName));
  for (std::uint16_t i = 0; i < user->numEnrollments && user->enrollments; ++i) {
    udtEnrollment_t& e = user->enrollments[i];
    plat_sysFree(const_cast<std::int16_t*>(e.samples));
    plat_sysFree(const_cast<char*>(e.fileName));
    plat_sysFree(const_cast<char*>(e.pronun));
  }
  plat_sysFree(user->enrollments);
  *user = {};
}

}  // namespace

// Takes one separately allocated record, as newUser makes it. Records inside an array go through
// freeUserContents one by one, with a single free for the array, as in Udt::freeUsers.
void demoFreeUserList(kvrUser_t* user) {
  if (!user) return;
  freeUserContents(user);
  plat_sysFree(user);
}

namespace {

// A user record named "user<number>" with no enrollments; NULL when memory
// runs out.
kvrUser_t* newUser(int number) {
  auto* u = static_cast<kvrUser_t*>(plat_sysMalloc(sizeof(kvrUser_t)));
  char* name = static_cast<char*>(plat_sysMalloc(kPathBytes));
  // Both allocations are tried before the check, so this one branch gives back whichever of the
  // two succeeded.
  if (!u || !name) {
    plat_sysFree(u);
    plat_sysFree(name);
    return nullptr;
  }
  *u = {};
  std::snprintf(name, kPathBytes, "user%d", number);
  u->userName = name;
  return u;
}

// Appends an enrollment to `user`: a copy of the samples, the file name and
// the phone string (NULL: none). False when memory runs out (the user is
// left as it was).
bool appendEnrollment(kvrUser_t* user, const std::int16_t* samples, std::uint64_t count, const char* fileName,
                      const char* pronun) {
  // The count is a 16-bit field: one more than 65535 would wrap to 0 and lose track of all the
  // enrollments held.
  if (user->numEnrollments == 65535) return false;
  const std::uint16_t n = user->numEnrollments;
  auto* grown =
      static_cast<udtEnrollment_t*>(plat_sysRealloc(user->enrollments, (n + 1u) * sizeof(udtEnrollment_t)));
  if (!grown) return false;
  // After a successful realloc the old array pointer is dead, so the new one is stored at once,
  // even though the copies below may still fail. numEnrollments is raised last; until then the
  // extra slot is not counted, and neither freeUserContents nor the engine is told of it.
  user->enrollments = grown;
  udtEnrollment_t& e = grown[n];
  e = {};
  // An empty recording still asks for one byte, so that a NULL here can be read as out of memory
  // and nothing else.
  auto* copy = static_cast<std::int16_t*>(plat_sysMalloc(count ? count * sizeof(std::int16_t) : 1));
  char* name = static_cast<char*>(plat_sysMalloc(kPathBytes));
  char* phones = pronun ? static_cast<char*>(plat_sysMalloc(std::strlen(pronun) + 1)) : nullptr;
  if (!copy || !name || (pronun && !phones)) {
    plat_sysFree(copy);
    plat_sysFree(name);
    plat_sysFree(phones);
    return false;
  }
  if (count) std::memcpy(copy, samples, count * sizeof(std::int16_t));
  std::snprintf(name, kPathBytes, "%s", fileName);
  if (phones) std::memcpy(phones, pronun, std::strlen(pronun) + 1);
  e.samples = copy;
  e.numSamples = count;
  e.fileName = name;
  e.pronun = phones;
  user->numEnrollments = static_cast<std::uint16_t>(n + 1);
  return true;
}

// What the capture loop ended with.
enum class Capture {
  kEnded,   // an ending state came
  kNoAudio, // the source brought nothing for kDemoIdlePolls polls, or could not stop
  kFailed,  // kvrRecogPipe failed
};

// The live capture loop: buffers piped into `recog` in `mode`, the state text
// printed after each, until `ends` holds for a state; then capture stops and
// the loop leaves on the next fetch, whatever it brings. `quietAbove5`: no
// text for states above 5.
Capture captureLoop(const DemoPrinter& out, const DemoAudioSource& audio, kvrSession_t* s, kvrRecog_t* recog,
                    std::uint8_t mode, bool (*ends)(std::uint16_t), bool quietAbove5, std::uint16_t* state) {
  static const char* const kStateTexts[] = {"quiet",         "timeout: silence", "sound", "end-of-speech",
                                            "timeout: maxrecord", "ignored"};
  bool ended = false;
  std::uint32_t idle = 0;
  for (;;) {
    DemoCapture b{};
    const bool got = audio.next(audio.user, &b);
    // One fetch follows the stop: a buffer still on its way is handed back to the source without
    // being piped, so *state and the recogniser's result stay those of the buffer that ended the
    // capture.
    if (ended) {
      if (got) audio.release(audio.user, &b);
      return Capture::kEnded;
    }
    if (!got) {
      // Counts empty polls in a row; a single buffer sets it back to 0. When the loop gives up,
      // *state holds the last piped state, or the caller's starting value if no buffer came, so
      // callers look at the Capture value as well as the state.
      if (++idle >= kDemoIdlePolls) {
        audio.stop(audio.user);
        return Capture::kNoAudio;
      }
      pause(audio);
      continue;
    }
    idle = 0;
    const bool piped = kvrRecogPipe(s, recog, b.count, b.samples, mode, state) == 1;
    // Given back before the outcome of the pipe call is looked at, so every buffer fetched is
    // released exactly once, also when piping failed.
    audio.release(audio.user, &b);
    if (!piped) return Capture::kFailed;
    // The table has six texts, for states 0 to 5; this test keeps the index inside it.
    if (*state <= 5) {
      demoPrintf(out, "%s", kStateTexts[*state]);
    } else if (!quietAbove5) {
      demoPrintf(out, "other");
    }
    if (ends(*state)) {
      audio.stop(audio.user);
      ended = true;
    }
  }
}

// Too much speech ends the capture like a result does, and enrollAttempt uses its audio too. A
// timeout also ends it, but as an attempt without a recording.
bool endsDetection(std::uint16_t state) {
  return state == KVR_PIPE_TIMEOUT || state == KVR_PIPE_RESULT || state == KVR_PIPE_TOO_MUCH_SPEECH;
}
// Timeouts do not end these captures: the state text is printed and listening goes on, until a
// result comes or the source stays silent for kDemoIdlePolls polls.
bool endsSpot(std::uint16_t state) { return state == KVR_PIPE_RESULT; }

// The detector settings of the enrollment recognisers; false with *label
// after a refusal.
bool configureDetector(kvrSession_t* s, kvrRecog_t* r, const char** label) {
  // Each setting carries the label that the caller's fail() prints, so a refusal names the exact
  // setting. They are applied in table order and the first refusal stops the walk. Both demos call
  // this before they initialise the recogniser.
  static const struct {
    std::uint32_t key;
    float value;
    const char* label;
  } kSettings[] = {{REC_NO_SPEECH_TIMEOUT, 60000.0f, "kvrRecogConfigSet: lsil"},
                   {REC_TRAILING_SILENCE, 500.0f, "kvrRecogConfigSet: tsil"},
                   {REC_MAX_SPEECH, 60000.0f, "kvrRecogConfigSet: maxrec"},
                   {REC_MIN_SPEECH, 500.0f, "kvrRecogConfigSet: mindur"}};
  for (const auto& k : kSettings) {
    if (!kvrRecogConfigSet(s, r, k.key, k.value)) {
      *label = k.label;
      return false;
    }
  }
  return true;
}

// Test n of `of` on a reloaded enrolled recogniser: capture until a spot,
// then its result: "No recognition result", or the text and its
// verification score (*text and *sv; *text NULL for none). False with
// *label (and *reason, or NULL for the session's text) after a failure.
bool testUtterance(const DemoPrinter& out, const DemoAudioSource& audio, kvrSession_t* s, kvrRecog_t* r,
                   std::uint16_t n, std::uint16_t of, char** text, float* sv, const char** label,
                   const char** reason) {
  *text = nullptr;
  *reason = nullptr;
  demoPrintf(out, "\n===== Test %d of %d =====\n", n, of);
  if (!audio.start(audio.user)) {
    *label = "startRecording";
    *reason = "could not start recording";
    return false;
  }
  demoPrintf(out, "Say user-defined password");
  std::uint16_t state = 0;
  const Capture c = captureLoop(out, audio, s, r, kPipeSpot, endsSpot, false, &state);
  // The comma expression sets *label and then yields false, which keeps an error exit to one
  // statement. *reason stays NULL, so the caller's fail() prints the session's own text.
  if (c == Capture::kFailed) return *label = "recogPipe", false;
  // A source without audio is not a failure: *text stays NULL, the line below reports no result,
  // and the demo goes on with its next test.
  if (c == Capture::kEnded) {
    float score = 0.0f;
    if (!kvrRecogResult(s, r, &score, text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
      return *label = "kvrRecogResult", false;
  }
  if (!*text) {
    demoPrintf(out, "No recognition result");
    return true;
  }
  demoPrintf(out, "Result: %s", *text);
  *sv = kvrRecogSVscore(s, r);
  demoPrintf(out, "SV score: %f", static_cast<double>(*sv));
  return true;
}

// Everything the verification demo holds; fail() gives it all back.
struct Verification {
  Verification(const DemoPrinter& printer, const DemoAudioSource& source) : out(printer), audio(source) {}
  const DemoPrinter& out;
  const DemoAudioSource& audio;
  kvrSession_t* session = nullptr;
  kvrUser_t* user = nullptr;
  // One word of check flags for each of the kEnrollments recordings, filled by
  // kvrSpeakerCheckEnrollments.
  std::uint64_t* flags = nullptr;
  // Set only while enrollAttempt works on a detected recording. It is a member and not a local so
  // that a fail() in the middle of an attempt frees it as well.
  std::int16_t* speech = nullptr;  // system allocator
  kvrRecog_t* detector = nullptr;
  kvrRecog_t* trigger = nullptr;
  kvrSearch_t* triggerSearch = nullptr;
  kvrRecog_t* enrolledRecog = nullptr;
  kvrSearch_t* enrolledSearch = nullptr;
  kvrRecog_t* test = nullptr;
  kvrSearch_t* testSearch = nullptr;

  // May run with any of the fields still NULL, since an early failure gets here before most
  // objects exist. Each pointer is cleared, so a later release() finds nothing to free twice. The
  // session is left to the caller, who destroys it after the objects made in it.
  void release() {
    demoFreeUserList(user);
    user = nullptr;
    plat_sysFree(flags);
    flags = nullptr;
    plat_sysFree(speech);
    speech = nullptr;
    kvrRecogDestroy(detector);
    kvrRecogDestroy(trigger);
    kvrSearchDestroy(triggerSearch);
    kvrRecogDestroy(enrolledRecog);
    kvrSearchDestroy(enrolledSearch);
    kvrRecogDestroy(test);
    kvrSearchDestroy(testSearch);
    detector = trigger = enrolledRecog = test = nullptr;
    triggerSearch = enrolledSearch = testSearch = nullptr;
  }
  // The log line with `label` and the session's text (or `reason`); 1.
  int fail(const char* label, const char* reason = nullptr) {
    char text[256];
    // The session's text is copied into a local array first, because the session it comes from is
    // destroyed before this function returns.
    demoTakeError(session, text);
    release();
    logFailure(label, reason ? reason : text);
    kvrSessionDestroy(session);
    session = nullptr;
    return 1;
  }
  bool path(Path& p, const char* dir, const char* name) { return makePath(p, dir, name); }
};

// One enrollment attempt: capture, detect, spot, check, store. 1 when a
// recording was stored, 0 when the attempt failed without an error, -1
// after v.fail().
int enrollAttempt(Verification& v, const char* dir, std::uint16_t attempt, int* result) {
  demoPrintf(v.out, "\n===== User %d: Enroll %d of %d =====\n", 1, attempt, kEnrollments);
  // The comma expression stores the 1 from fail() in *result and then returns -1. After that v is
  // empty and its session gone, so the caller has to return at once without touching either.
  if (!v.audio.start(v.audio.user)) return *result = v.fail("startRecording", "could not start recording"), -1;
  demoPrintf(v.out, "Say: %s", kTriggerPhrase);
  std::uint16_t state = 0;
  const Capture c = captureLoop(v.out, v.audio, v.session, v.detector, kPipeDetector, endsDetection, false, &state);
  if (c == Capture::kFailed) return *result = v.fail("recogPipe"), -1;
  int stored = 0;
  // The Capture value is tested first: without audio, state may be the 0 it started with or left
  // over from an earlier buffer. A silence timeout also ends here, as an attempt without a
  // recording and not as an error.
  if (c == Capture::kNoAudio || (state != KVR_PIPE_RESULT && state != KVR_PIPE_TOO_MUCH_SPEECH)) {
    demoPrintf(v.out, "End of speech not found");
  } else {
    float score = 0.0f;
    char* text = nullptr;
    std::int16_t* detected = nullptr;
    std::uint64_t count = 0;
    if (!kvrRecogResult(v.session, v.detector, &score, &text, nullptr, nullptr, nullptr, nullptr, &detected, &count))
      return *result = v.fail("kvrRecogResult"), -1;
    demoPrintf(v.out, "***SPEECH DETECTED: length=%li", static_cast<long>(count));
    // The copy outlives the detector's next reset.
    v.speech = static_cast<std::int16_t*>(plat_sysMalloc(count ? count * sizeof(std::int16_t) : 1));
    if (!v.speech) return *result = v.fail("out of memory", "out of memory"), -1;
    if (count) std::memcpy(v.speech, detected, count * sizeof(std::int16_t));

    // Spotting in chunks; the last, shorter chunk is piped too, and the
    // input flushed when the phrase has not been decided by its end.
    char* phrase = nullptr;
    float phraseScore = 0.0f;
    std::uint16_t spotState = 0;
    bool decided = false;
    // Counts in samples and stops as soon as the phrase is spotted, leaving the rest unpiped. With
    // 5000 samples the pieces start at 0, 2400 and 4800, the last one 200 long. With none the loop
    // does not run and the flush below decides.
    for (std::uint64_t at = 0; at < count && !decided; at += kTriggerChunk) {
      const std::uint64_t n = count - at < kTriggerChunk ? count - at : kTriggerChunk;
      if (!kvrRecogPipe(v.session, v.trigger, n, v.speech + at, kPipeSpot, &spotState))
        return *result = v.fail("recogPipe"), -1;
      decided = spotState == KVR_PIPE_RESULT;
    }
    if (!decided) {
      if (!kvrRecogPipeFlush(v.session, v.trigger, kPipeSpot, &spotState)) return *result = v.fail("recogPipe"), -1;
      decided = spotState == KVR_PIPE_RESULT;
    }
    if (decided) {
      if (!kvrRecogResult(v.session, v.trigger, &phraseScore, &phrase, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr))
        return *result = v.fail("kvrRecogResult"), -1;
      demoPrintf(v.out, "***ENROLL: res=%s (score=%f)\n", phrase ? phrase : "(null)",
                 static_cast<double>(phraseScore));
    }
    // NULL both when the phrase was not spotted and when the result came without a text. Nothing
    // is stored or written then, and the same enrollment number is tried again.
    if (!phrase) {
      demoPrintf(v.out, "No recognition result");
    } else {
      std::uint64_t flags = 0;
      // The check takes a 32-bit count, and a plain cast would turn 2^32 + 1 samples into 1. The
      // limit applies to the check alone: the stored copy and the wave file keep the full count.
      const std::uint32_t checked = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
      kvrCheckRecording(v.session, v.trigger, v.speech, checked, &flags);
      // The flags lead to a warning and nothing more; a recording marked as poor is stored and
      // counted like any other.
      if (flags)
        demoPrintf(v.out, "Warning: detected poor recording quality. Code=0x%x (%s)", static_cast<unsigned>(flags),
                   checkFlagsText(static_cast<std::uint32_t>(flags)));
      char name[64];
      std::snprintf(name, sizeof name, "user%u_enroll%u.wav", 1u, static_cast<unsigned>(attempt));
      // The enrollment gets the bare file name, while the directory goes into the path of the wave
      // file only. Storing comes before saving, so running out of memory leaves no file behind.
      // There is no phone string here; the user-defined trigger demo passes the one it recognised.
      if (!appendEnrollment(v.user, v.speech, count, name, nullptr)) return *result = v.fail("out of memory",
                                                                                             "out of memory"), -1;
      demoPrintf(v.out, "Saving wave...");
      demoPrintf(v.out, "%s", name);
      Path p;
      v.path(p, dir, name);
      // At the rate the samples are at: the recogniser's.
      const std::uint64_t rate = kvrRecogGetSampleRate(v.session, v.trigger);
      if (!kvrWaveSaveToFile(v.session, p, v.speech, count, static_cast<std::uint32_t>(rate)))
        return *result = v.fail("kvrWaveSaveToFile"), -1;
      stored = 1;
    }
  }
  // Reached with and without a stored recording. appendEnrollment made its own copy, so this one
  // can go, and both recognisers are reset so that the next attempt starts without the audio of
  // this one.
  plat_sysFree(v.speech);
  v.speech = nullptr;
  kvrRecogReset(v.session, v.detector);
  kvrRecogReset(v.session, v.trigger);
  return stored;
}

}  // namespace

int Console_speakerVerification(const DemoPrinter& out, const DemoAudioSource& audio, const char* dir) {
  // Checked before a session exists, so there is nothing to give back yet.
  if (!dir || std::strlen(dir) > kLongestDirectory) {
    logFailure("SpeakerVerification", dir ? "data directory too long" : "missing data directory");
    return 1;
  }
  Verification v(out, audio);
  v.session = kvrSessionCreate();
  if (!v.session) {
    logFailure("kvrSessionCreate", "could not find dll or out of memory");
    return 1;
  }
  demoPrintf(out, "Initializing audio...");
  // Stops the source before its first start, so that a capture still running from earlier use does
  // not feed the first attempt.
  audio.stop(audio.user);
  v.user = newUser(1);
  v.flags = static_cast<std::uint64_t*>(plat_sysMalloc(kEnrollments * sizeof(std::uint64_t)));
  if (!v.user || !v.flags) return v.fail("out of memory", "out of memory");
  for (std::uint16_t i = 0; i < kEnrollments; ++i) v.flags[i] = 0;

  Path model, p;
  v.path(model, dir, kTriggerModel);
  v.detector = kvrRecogCreateFromFile(v.session, model, kLargestBuffer, kBackoffDefault, 1);
  if (!v.detector) return v.fail("kvrRecogCreateFromFile");
  const char* label = nullptr;
  if (!configureDetector(v.session, v.detector, &label)) return v.fail(label);
  // No search is given: this recogniser is piped with kPipeDetector and supplies just the stretch
  // of speech, in which the trigger recogniser then looks for the phrase.
  if (!kvrRecogInit(v.session, v.detector, nullptr, 1)) return v.fail("kvrPhonemeRecogInit");

  v.trigger = kvrRecogCreateFromFile(v.session, model, kLargestBuffer, kBackoffDefault, 0);
  if (!v.trigger) return v.fail("kvrRecogCreateFromFile");
  v.path(p, dir, kTriggerSearchVerify);
  v.triggerSearch = kvrSearchCreateFromFile(v.session, v.trigger, p, 1);
  if (!v.triggerSearch) return v.fail("kvrSearchCreateFromFile");
  if (!kvrRecogInit(v.session, v.trigger, v.triggerSearch, RECOG_KEEP_WAVE_WORD_PHONEME))
    return v.fail("kvrRecogInit");
  v.path(p, dir, kTriggerAntiSpeaker);
  if (!kvrSpeakerCreateFromFile(v.session, v.trigger, kEnrollments, p)) return v.fail("kvrSpeakerCreateFromFile");
  if (!kvrPhrasespotConfigSet(v.session, v.trigger, v.triggerSearch, PS_DELAY, 15.0f))
    return v.fail("kvrPhrasespotConfigSet: delay");

  std::uint16_t stored = 0;
  for (std::uint32_t tries = 0; stored < kEnrollments; ++tries) {
    // tries counts every attempt, stored or not. The loop condition is tested first, so a third
    // recording stored by the twelfth attempt still ends the loop normally; with fewer than three
    // after twelve attempts the demo fails.
    if (tries == kMostEnrollAttempts) return v.fail("enrollment", "no usable recording in 12 attempts");
    int result = 0;
    // The number passed is the one to be stored next, so a failed attempt is repeated under the
    // same number and file name. With one stored, a miss followed by a hit are both announced as
    // "Enroll 2 of 3".
    const int r = enrollAttempt(v, dir, static_cast<std::uint16_t>(stored + 1), &result);
    if (r < 0) return result;
    if (r > 0) ++stored;
  }

  std::uint64_t any = 0;
  float quality = 0.0f;
  if (!kvrSpeakerCheckEnrollments(v.session, v.trigger, v.user, 0, &any, v.flags, &quality))
    return v.fail("kvrSpeakerCheckEnrollments");
  demoPrintf(out, "Phrase quality: %.2f\n", static_cast<double>(quality));
  // As with the check of each single recording, the flags cause warnings only and enrollment goes
  // ahead. The warnings count enrollments from 1, the array from 0.
  if (any) {
    for (std::uint16_t n = 0; n < kEnrollments; ++n) {
      if (!v.flags[n]) continue;
      demoPrintf(out, "Warning: poor recording detected for user %d, enrollment %d. Code=0x%x (%s)", 1, n + 1,
                 static_cast<unsigned>(v.flags[n]), checkFlagsText(static_cast<std::uint32_t>(v.flags[n])));
    }
  }

  if (!kvrPhrasespotConfigSet(v.session, v.trigger, v.triggerSearch, PS_PARAM_A, 1200.0f))
    return v.fail("kvrPhrasespotConfigSet");
  if (!kvrSpeakerConfigSet(v.session, v.trigger, 0, SPEAKER_TRIGGER_LEARN_AMOUNT, 512.0f))
    return v.fail("kvrSpeakerConfigSet");
  if (!kvrRecogConfigSet(v.session, v.trigger, REC_EPQ_ENABLE, 1.0f)) return v.fail("kvrRecogConfigGet");

  demoPrintf(out, "\nLearning enrollments from all users...");
  // The new search and recogniser go straight into the fields of v, so a failure in any later step
  // destroys them along with the rest.
  if (!kvrSpeakerEnroll(v.session, v.trigger, nullptr, kIgnoreDefault, 1, v.user, &v.enrolledSearch,
                        &v.enrolledRecog))
    return v.fail("kvrSpeakerEnroll");
  Path searchFile, netFile;
  v.path(searchFile, dir, kTriggerEnrolledSearch);
  v.path(netFile, dir, kTriggerEnrolledNet);
  // Mind the argument order: the search comes before the recogniser here, in the objects and in
  // the paths, while kvrSaveEmbedded below takes the recogniser first.
  if (!kvrSpeakerSaveRecogToFile(v.session, v.enrolledSearch, v.enrolledRecog, searchFile, netFile))
    return v.fail("kvrRecogAndSearchSaveToFile");
  Path embeddedRecog, embeddedSearch;
  v.path(embeddedRecog, dir, kEmbeddedRecog);
  v.path(embeddedSearch, dir, kEmbeddedSearch);
  if (!kvrSaveEmbedded(v.session, v.enrolledRecog, v.enrolledSearch, kEmbeddedTarget, embeddedRecog, embeddedSearch,
                       0, 1))
    return v.fail("kvrSaveEmbedded");
  // The enrolled pair is dropped once it is saved, and the tests run on a pair loaded from the
  // files just written, so they exercise the saved form. The pointers are cleared because
  // release() will look at them again.
  kvrRecogDestroy(v.enrolledRecog);
  kvrSearchDestroy(v.enrolledSearch);
  v.enrolledRecog = nullptr;
  v.enrolledSearch = nullptr;

  v.test = kvrRecogCreateFromFile(v.session, netFile, kLargestBuffer, kBackoffDefault, 0);
  if (!v.test) return v.fail("kvrRecogCreateFromFile");
  v.testSearch = kvrSearchCreateFromFile(v.session, v.test, searchFile, 1);
  if (!v.testSearch) return v.fail("kvrSearchCreateFromFile");
  // The recordings have served their purpose once enrollment is saved and reloaded; clearing the
  // pointer keeps release() from freeing the record again.
  demoFreeUserList(v.user);
  v.user = nullptr;
  if (!kvrPhrasespotConfigSet(v.session, v.test, v.testSearch, PS_DELAY, 15.0f))
    return v.fail("kvrPhrasespotConfigSet: delay");
  if (!kvrRecogInit(v.session, v.test, v.testSearch, 0)) return v.fail("kvrRecogInit");

  demoPrintf(out, "Testing...");
  for (std::uint16_t t = 1; t <= kTests; ++t) {
    char* text = nullptr;
    float sv = 0.0f;
    const char* reason = nullptr;
    if (!testUtterance(out, audio, v.session, v.test, t, kTests, &text, &sv, &label, &reason))
      return v.fail(label, reason);
    // A score below 0 rejects the word, one from 0 up to but not including 0.3 rejects the user,
    // and the rest are accepted: -0.2, 0.1 and 0.3 give one of each. A test without a result has
    // no text and gets no verdict line.
    if (text && sv < 0.0f) {
      demoPrintf(out, "WORD REJECTED %s\n", text);
    } else if (text && sv < 0.3f) {
      demoPrintf(out, "USER REJECTED %s\n", text);
    } else if (text) {
      demoPrintf(out, "USER ACCEPTED %s\n", text);
    }
    // Comes after the verdict is printed, as text was handed out by this recogniser's result; it
    // is not used past the reset.
    kvrRecogReset(v.session, v.test);
  }

  demoPrintf(out, "Cleaning up...");
  v.release();
  kvrSessionDestroy(v.session);
  v.session = nullptr;
  demoPrintf(out, "Done");
  return 0;
}

}  // namespace kvr

namespace kvr {

namespace {

// The identification demo's settings.
constexpr float kSidDelay = 250.0f;
constexpr std::uint16_t kSidLearnFrames = 512;
// Subjects 1 .. users: the speaker object keeps 65534 for anti-speaker data
// and 65535 means none.
constexpr std::int32_t kSidMostUsers = 65533;

// The panic line and everything of the handle destroyed; 0.
int sidTearDown(DemoHandle** handle, const DemoPrinter& out, const char* label, const char* reason) {
  return Console_pipeFail(handle, out, label, reason);
}

}  // namespace

DemoHandle* Console_sidInit(const DemoPrinter& out, std::int32_t users, std::int32_t recordings, const char* dir) {
  // The first reason that applies wins. The NULL test has to stay ahead of strlen, and the upper
  // limits let the later casts of the user number and the recording count to 16 bits keep their
  // values.
  const char* refusal = !dir                                     ? "missing data directory"
                        : std::strlen(dir) > kLongestDirectory   ? "data directory too long"
                        : users < 1 || users > kSidMostUsers     ? "number of users outside 1 .. 65533"
                        : recordings < 1 || recordings > 65535   ? "recordings per user outside 1 .. 65535"
                                                                 : nullptr;
  if (refusal) {
    demoPrintf(out, "Panic - speakerIdentificationInit: %s\n\n", refusal);
    return nullptr;
  }
  auto* h = static_cast<DemoHandle*>(plat_sysMalloc(sizeof(DemoHandle)));
  if (!h) {
    demoPrintf(out, "Panic - speakerIdentificationInit: out of memory\n\n");
    return nullptr;
  }
  *h = {};
  h->session = kvrSessionCreate();
  if (!h->session) {
    logFailure("kvrSessionCreate", kvrGetLastError(nullptr));
    plat_sysFree(h);
    return nullptr;
  }
  const char* label = nullptr;
  Path p;
  // Runs once. label names the step about to be tried, so each break reaches the shared teardown
  // below with the right name for the panic line, and the handle's fields are either set or still
  // NULL.
  do {
    demoPrintf(out, "Loading recognizer: %s", kTriggerModel);
    makePath(p, dir, kTriggerModel);
    label = "kvrRecogCreateFromFile";
    if (!(h->recog = kvrRecogCreateFromFile(h->session, p, kLargestBuffer, kBackoffDefault, 1))) break;
    demoPrintf(out, "Loading pre-built search: %s", kTriggerSearchIdentify);
    makePath(p, dir, kTriggerSearchIdentify);
    label = "kvrSearchCreateFromFile";
    if (!(h->search = kvrSearchCreateFromFile(h->session, h->recog, p, 1))) break;
    demoPrintf(out, "Setting parameters...");
    label = "kvrPhrasespotConfigSet: delay";
    if (!kvrPhrasespotConfigSet(h->session, h->recog, h->search, PS_DELAY, kSidDelay)) break;
    demoPrintf(out, "Initializing recognizer...");
    label = "kvrRecogInit";
    if (!kvrRecogInit(h->session, h->recog, h->search, RECOG_KEEP_WAVE_WORD_PHONEME)) break;
    demoPrintf(out, "Initializing first speaker...");
    label = "kvrSpeakerInit";
    if (!kvrSpeakerInit(h->session, h->recog, 1, static_cast<std::uint16_t>(recordings))) break;
    demoPrintf(out, "Initializing additional speakers...");
    label = "kvrSpeaker";
    // Subject 1 comes from kvrSpeakerInit and subjects 2 to users are added here. With a single
    // user the loop does not run and added stays true.
    bool added = true;
    for (std::int32_t u = 2; u <= users && added; ++u)
      added = kvrSpeakerAdd(h->session, h->recog, static_cast<std::uint16_t>(u)) == 1;
    if (!added) break;
    return h;
  } while (false);
  char text[256];
  // Taken before the objects and the session go, since the panic line below still needs it.
  demoTakeError(h->session, text);
  kvrSearchDestroy(h->search);
  kvrRecogDestroy(h->recog);
  demoPrintf(out, "Panic - %s: %s\n\n", label, text);
  kvrSessionDestroy(h->session);
  plat_sysFree(h);
  return nullptr;
}

int Console_sidPipe(DemoHandle** handle, const DemoPrinter& out, const void* buffer, std::int64_t capacity,
                    std::int64_t rate) {
  constexpr const char* kMethod = "speakerIdentificationPipe";
  if (!handle || !*handle) {
    demoPrintf(out, "Panic - %s: no handle", kMethod);
    return 0;
  }
  // Sizes are checked before the address: an empty buffer may come with a NULL address and is
  // piped as 0 samples. Each refusal destroys the handle, as a failed engine call does.
  if (capacity < 0) return sidTearDown(handle, out, kMethod, "buffer capacity below 0");
  if (capacity > kConsoleLargestBufferBytes)
    return sidTearDown(handle, out, kMethod, "buffer of more than 131070 bytes");
  if (!buffer && capacity > 0) return sidTearDown(handle, out, kMethod, "no buffer address");
  // The upper limit keeps the cast to 32 bits below from changing the rate.
  if (rate <= 0 || rate > 0xFFFFFFFFll) return sidTearDown(handle, out, kMethod, "sample rate outside 1 .. 4294967295");
  DemoHandle* h = *handle;
  const auto* samples = static_cast<const std::int16_t*>(buffer);
  // An odd last byte is not a sample.
  const std::uint64_t count = static_cast<std::uint64_t>(capacity) / 2;
  const auto from = static_cast<std::uint32_t>(rate);
  std::uint16_t state = 0;
  const char* label = nullptr;
  if (!Console_pipeAtRate(out, h->session, h->recog, samples, count, from, kPipeSpot, &state, &label))
    return sidTearDown(handle, out, label, nullptr);
  // 2 tells the caller to fetch the outcome with Console_sidResult, 1 to send the next buffer.
  // Nothing is printed or reset at the end of an utterance here, because the result call still
  // needs the recogniser as it stands.
  return state == KVR_PIPE_RESULT ? 2 : 1;
}

int Console_sidResult(DemoHandle** handle, const DemoPrinter& out, std::int32_t utterance, std::int32_t users,
                      std::int32_t enrollments) {
  constexpr const char* kMethod = "speakerIdentificationResult";
  if (!handle || !*handle) {
    demoPrintf(out, "Panic - %s: no handle", kMethod);
    return 0;
  }
  if (utterance < 0) return sidTearDown(handle, out, kMethod, "utterance number below 0");
  if (users < 1 || users > kSidMostUsers)
    return sidTearDown(handle, out, kMethod, "number of users outside 1 .. 65533");
  if (enrollments < 1) return sidTearDown(handle, out, kMethod, "enrollments per user below 1");
  DemoHandle* h = *handle;
  float score = 0.0f;
  char* text = nullptr;
  if (!kvrRecogResult(h->session, h->recog, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return sidTearDown(handle, out, "kvrRecogResult", nullptr);
  demoPrintf(out, "Result: %s (score=%.2f)", text ? text : "", static_cast<double>(score));
  // At most 65533 x 32767: within 64 bits.
  const std::int64_t total = static_cast<std::int64_t>(enrollments) * users;
  // Utterances are numbered from 0 by the caller, and nothing here counts them. With 2 users and 3
  // enrollments total is 6: numbers 0 to 2 are stored for user 1, 3 to 5 for user 2, number 5 also
  // starts the learning, and from 6 on the speaker is identified.
  if (utterance < total) {
    const auto user = static_cast<std::uint16_t>(utterance / enrollments + 1);
    // The score as a 16-bit number with 12 fraction bits: 0.75 becomes 3072. A score of 8 would
    // give 32768, one more than the type holds, which is why this goes through satTrunc and not a
    // plain cast.
    const auto stored = satTrunc<std::int16_t>(static_cast<double>(score) * 4096.0);
    if (!kvrSpeakerStoreLastRecording(h->session, h->recog, user, stored, 1))
      return sidTearDown(handle, out, "kvrSpeakerStoreLastRecording", nullptr);
    // Learning runs once, after the last enrollment utterance and for all users together, so it is
    // done before the first utterance that gets verified.
    if (utterance == total - 1) {
      demoPrintf(out, "\n====== Learning user. Please wait =====");
      for (std::int32_t u = 1; u <= users; ++u)
        if (!kvrSpeakerAdapt(h->session, h->recog, static_cast<std::uint16_t>(u), 0, kIgnoreDefault, kSidLearnFrames))
          return sidTearDown(handle, out, "kvrSpeakerAdapt", nullptr);
    }
    // The reset comes after storing, which works on the recording of the utterance that has just
    // ended.
    kvrRecogReset(h->session, h->recog);
    return 1;
  }
  float best = 0.0f;
  // Scores below 0 do not replace the starting values, so if all are below 0 the line names user 1
  // with 0.00. Scores of 0.4, 0.7 and 0.7 name user 3.
  std::int32_t bestUser = 1;
  for (std::int32_t u = 1; u <= users; ++u) {
    float s = 0.0f;
    if (!kvrSpeakerVerify(h->session, h->recog, static_cast<std::uint16_t>(u), &s, nullptr))
      return sidTearDown(handle, out, "kvrSpeakerVerify", nullptr);
    // Ties go to the later user.
    if (s >= best) {
      best = s;
      bestUser = u;
    }
  }
  demoPrintf(out, "USER %i (score=%.2f)\n", static_cast<int>(bestUser), static_cast<double>(best));
  kvrRecogReset(h->session, h->recog);
  return 1;
}

void Console_sidClose(DemoHandle* handle, const DemoPrinter& out) { Console_pipeClose(handle, out); }

}  // namespace kvr

namespace kvr {

namespace {

constexpr std::uint16_t kUdtUsers = 2;
constexpr std::uint16_t kUdtTests = 5;
// The detector and spot bits together, 1 | 2: one recogniser finds the stretch of speech and
// recognises it within the same pipe calls, so this demo needs no second pass over the audio.
constexpr std::uint8_t kPipeBoth = 3;

// Everything the trigger demo holds; fail() gives it all back.
struct Udt {
  Udt(const DemoPrinter& printer, const DemoAudioSource& source) : out(printer), audio(source) {}
  const DemoPrinter& out;
  const DemoAudioSource& audio;
  kvrSession_t* session = nullptr;
  kvrUser_t* users = nullptr;  // kUdtUsers records
  // kEnrollments words, used again for each user in turn, so they are cleared before each check.
  std::uint64_t* flags = nullptr;
  kvrUdt_t* udt = nullptr;
  kvrRecog_t* phonemes = nullptr;
  kvrPhonemeSearch_t* phonemeSearch = nullptr;
  kvrSearch_t* enrolledSearch = nullptr;
  kvrRecog_t* enrolledRecog = nullptr;
  kvrRecog_t* test = nullptr;
  kvrSearch_t* testSearch = nullptr;

  // Cleans every record of the array, used or not, so the records must have been emptied right
  // after the allocation. It can be called again: users is NULL after the first time.
  void freeUsers() {
    if (!users) return;
    for (std::uint16_t u = 0; u < kUdtUsers; ++u) freeUserContents(&users[u]);
    plat_sysFree(users);
    users = nullptr;
  }
  void release() {
    freeUsers();
    plat_sysFree(flags);
    flags = nullptr;
    kvrRecogDestroy(phonemes);
    kvrPhonemeSearchDestroy(phonemeSearch);
    kvrRecogDestroy(test);
    kvrSearchDestroy(testSearch);
    kvrSearchDestroy(enrolledSearch);
    kvrRecogDestroy(enrolledRecog);
    kvrUdtDestroy(udt);
    phonemes = test = enrolledRecog = nullptr;
    phonemeSearch = nullptr;
    testSearch = enrolledSearch = nullptr;
    udt = nullptr;
  }
  // Works like Verification::fail, except that the line goes to the caller's printer and not to
  // the platform log.
  int fail(const char* label, const char* reason = nullptr) {
    char text[256];
    demoTakeError(session, text);
    release();
    demoPrintf(out, "\nERROR: %s: %s", label, reason ? reason : text);
    kvrSessionDestroy(session);
    session = nullptr;
    return 1;
  }
};

// One enrollment attempt of user u (from 1), number a: 0 when nothing was
// stored, 1 when a recording was, -1 after u.fail() (its result in *result).
int udtAttempt(Udt& t, const char* dir, std::uint16_t user, std::uint16_t attempt, int* result) {
  demoPrintf(t.out, "\n===== User %d: Enroll %d of %d =====\n", user, attempt, kEnrollments);
  if (!t.audio.start(t.audio.user)) return *result = t.fail("startRecording", "could not start recording"), -1;
  demoPrintf(t.out, "Say user-defined password");
  std::uint16_t state = 0;
  // The same recogniser listens and recognises. Only a result ends this capture, and states above
  // 5 print nothing.
  const Capture c = captureLoop(t.out, t.audio, t.session, t.phonemes, kPipeBoth, endsSpot, true, &state);
  if (c == Capture::kFailed) return *result = t.fail("recogPipe"), -1;
  char* text = nullptr;
  std::int16_t* speech = nullptr;
  std::uint64_t count = 0;
  if (c == Capture::kEnded) {
    float score = 0.0f;
    if (!kvrRecogResult(t.session, t.phonemes, &score, &text, nullptr, nullptr, nullptr, nullptr, &speech, &count))
      return *result = t.fail("kvrRecogResult"), -1;
  }
  int stored = 0;
  // NULL when the source brought no audio or when the result came without a text. This uses up the
  // attempt, as Console_udtsid does not repeat it.
  if (!text) {
    demoPrintf(t.out, "No recognition result");
  } else {
    std::uint64_t flags = 0;
    const std::uint32_t checked = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
    kvrCheckRecording(t.session, t.phonemes, speech, checked, &flags);
    if (flags)
      demoPrintf(t.out, "Warning: detected poor recording quality. Code=0x%x (%s)", static_cast<unsigned>(flags),
                 checkFlagsText(static_cast<std::uint32_t>(flags)));
    char name[64];
    std::snprintf(name, sizeof name, "user%u_enroll%u.wav", static_cast<unsigned>(user),
                  static_cast<unsigned>(attempt));
    // Users are numbered from 1 and records from 0. The recognised text is stored as the
    // enrollment's phone string; it and the samples are copied, so they outlast the reset at the
    // end of the attempt.
    if (!appendEnrollment(&t.users[user - 1], speech, count, name, text))
      return *result = t.fail("Out of memory", "out of memory"), -1;
    // An empty recording gets no wave file, but the enrollment has been appended by now and the
    // attempt counts as stored.
    if (speech && count) {
      demoPrintf(t.out, "Saving wave...");
      demoPrintf(t.out, "%s", name);
      Path p;
      makePath(p, dir, name);
      const std::uint64_t rate = kvrRecogGetSampleRate(t.session, t.phonemes);
      if (!kvrWaveSaveToFile(t.session, p, speech, count, static_cast<std::uint32_t>(rate)))
        return *result = t.fail("kvrWaveSaveToFile"), -1;
    }
    stored = 1;
  }
  kvrRecogReset(t.session, t.phonemes);
  return stored;
}

}  // namespace

const char* Console_qualityGrade(float quality) {
  // 0.35 and 0.7 are compared as doubles. The float nearest to 0.7 is slightly below the double
  // 0.7, so a quality of 0.7f grades as FAIR, and 0.35f likewise as VERY POOR. 0.5 is exact in
  // both types and grades as FAIR.
  const double q = quality;
  if (q < 0.35) return "VERY POOR";
  if (quality < 0.5f) return "POOR";
  if (q >= 0.7) return "GOOD";
  return "FAIR";
}

int Console_udtsid(const DemoPrinter& out, const DemoAudioSource& audio, const char* dir) {
  if (!dir || std::strlen(dir) > kLongestDirectory) {
    demoPrintf(out, "\nERROR: %s: %s", "udtsid", dir ? "data directory too long" : "missing data directory");
    return 1;
  }
  Udt t(out, audio);
  t.session = kvrSessionCreate();
  if (!t.session) {
    logFailure("kvrSessionCreate", kvrGetLastError(nullptr));
    return 1;
  }
  demoPrintf(out, "Initializing audio...");
  audio.stop(audio.user);
  t.users = static_cast<kvrUser_t*>(plat_sysMalloc(kUdtUsers * sizeof(kvrUser_t)));
  t.flags = static_cast<std::uint64_t*>(plat_sysMalloc(kEnrollments * sizeof(std::uint64_t)));
  // Emptied before the check below, because fail() runs freeUsers over both records even when only
  // the flags could not be allocated.
  if (t.users)
    for (std::uint16_t u = 0; u < kUdtUsers; ++u) t.users[u] = {};
  if (!t.users || !t.flags) return t.fail("Out of memory", "out of memory");
  for (std::uint16_t u = 0; u < kUdtUsers; ++u) {
    char* name = static_cast<char*>(plat_sysMalloc(kPathBytes));
    if (!name) return t.fail("Out of memory", "out of memory");
    std::snprintf(name, kPathBytes, "user%d", u + 1);
    t.users[u].userName = name;
  }

  Path model, phonemeSearch, speaker;
  makePath(model, dir, kUdtModel);
  makePath(phonemeSearch, dir, kUdtPhonemeSearch);
  makePath(speaker, dir, kUdtSpeakerData);
  demoPrintf(out, "Loading UDT data...");
  t.udt = kvrUdtCreate(t.session, model, phonemeSearch, speaker, kEnrollments, 16000);
  if (!t.udt) return t.fail("kvrTuneCreateUserDefinedTrigger");
  // A recogniser for the live capture, loaded from the same model and phoneme search files as the
  // udt object, which does the checking and enrolling.
  t.phonemes = kvrRecogCreateFromFile(t.session, model, kLargestBuffer, kBackoffDefault, 1);
  if (!t.phonemes) return t.fail("kvrRecogCreateFromFile");
  t.phonemeSearch = kvrPhonemeSearchCreateFromFile(t.session, t.phonemes, phonemeSearch, 1);
  if (!t.phonemeSearch) return t.fail("kvrPhonemeSearchCreateFromFile");
  const char* label = nullptr;
  if (!configureDetector(t.session, t.phonemes, &label)) return t.fail(label);
  if (!kvrPhonemeRecogInit(t.session, t.phonemes, t.phonemeSearch)) return t.fail("kvrPhonemeRecogInit");

  std::uint16_t enrolled = 0;
  for (std::uint16_t u = 1; u <= kUdtUsers; ++u) {
    for (std::uint16_t a = 1; a <= kEnrollments; ++a) {
      int result = 0;
      // Only a failure ends the loop. Each user gets exactly kEnrollments attempts, so one that
      // stored nothing leaves the user with fewer recordings, whereas the verification demo tries
      // again.
      if (udtAttempt(t, dir, u, a, &result) < 0) return result;
    }
    // A user without a single recording is left out rather than ending the
    // demo for the other. The users kept stay first in the array, as the
    // engine enrolls the first ones checked.
    if (t.users[u - 1].numEnrollments == 0) {
      demoPrintf(out, "No recording stored for user %d: the user is skipped", u);
      continue;
    }
    // Without a skipped user index equals u - 1 and nothing moves. If user 1 is skipped, user 2
    // gets index 0 and the two records change places. They are swapped and not copied, so that
    // each name and enrollment array still has one owner when freeUsers runs.
    const std::uint16_t index = enrolled++;
    if (index != u - 1) {
      const kvrUser_t kept = t.users[u - 1];
      t.users[u - 1] = t.users[index];
      t.users[index] = kept;
    }
    demoPrintf(out, "Calculating quality...");
    std::uint64_t any = 0;
    float quality = 0.0f;
    for (std::uint16_t i = 0; i < kEnrollments; ++i) t.flags[i] = 0;
    // Takes the position after the swap, not u - 1, while the messages below keep the number the
    // user was asked under.
    if (!kvrUdtCheckEnrollments(t.session, t.udt, t.users, index, &any, t.flags, &quality))
      return t.fail("kvrUdtCheckEnrollments");
    demoPrintf(out, "Phrase quality: %.2f (%s)\n", static_cast<double>(quality), Console_qualityGrade(quality));
    if (any) {
      const std::uint16_t have = t.users[index].numEnrollments;
      // Looks only at the flags of recordings that exist: a user with 2 of 3 stored gets at most 2
      // warnings.
      const std::uint16_t n = have < kEnrollments ? have : kEnrollments;
      for (std::uint16_t e = 0; e < n; ++e) {
        if (!t.flags[e]) continue;
        demoPrintf(out, "Warning: poor recording detected for user %d, enrollment %d. Code=0x%x (%s)", u, e + 1,
                   static_cast<unsigned>(t.flags[e]), checkFlagsText(static_cast<std::uint32_t>(t.flags[e])));
      }
    }
  }
  if (enrolled == 0) return t.fail("kvrUdtEnroll", "no user has a recording");

  demoPrintf(out, "\nLearning enrollments from all users...");
  if (!kvrUdtConfigSet(t.session, t.udt, UDT_PARAM_A_START, -1200.0f)) return t.fail("kvrPhrasespotConfigSet");
  if (!kvrUdtConfigSet(t.session, t.udt, UDT_TRIGGER_LEARN_AMOUNT, 512.0f)) return t.fail("kvrSpeakerConfigSet");
  // Only the first enrolled records are passed on; a skipped user's record lies behind them in the
  // array.
  if (!kvrUdtEnroll(t.session, t.udt, enrolled, t.users, &t.enrolledSearch, &t.enrolledRecog, 0, nullptr))
    return t.fail("kvrUdtEnroll");
  if (!t.enrolledSearch || !t.enrolledRecog) {
    demoPrintf(out, "Error: kvrUdtEnroll() returned 1, but UDTsearch or UDTrecog is NULL");
    return t.fail("kvrUdtEnroll");
  }
  if (!kvrRecogConfigSet(t.session, t.enrolledRecog, REC_EPQ_ENABLE, 1.0f)) return t.fail("kvrRecogConfigGet");
  Path searchFile, recogFile;
  makePath(searchFile, dir, kUdtEnrolledSearch);
  makePath(recogFile, dir, kUdtEnrolledRecog);
  // As in the verification demo, this call takes the search first and kvrSaveEmbedded the
  // recogniser first.
  if (!kvrUdtSaveToFile(t.session, t.enrolledSearch, t.enrolledRecog, searchFile, recogFile))
    return t.fail("kvrUdtSaveToFile");
  Path embeddedRecog, embeddedSearch;
  makePath(embeddedRecog, dir, kEmbeddedRecog);
  makePath(embeddedSearch, dir, kEmbeddedSearch);
  if (!kvrSaveEmbedded(t.session, t.enrolledRecog, t.enrolledSearch, kEmbeddedTarget, embeddedRecog, embeddedSearch,
                       0, 1))
    return t.fail("kvrSaveEmbedded");

  // The tests run on the pair as saved. Here the enrolled pair stays alive beside the reloaded one
  // until release().
  t.test = kvrRecogCreateFromFile(t.session, recogFile, kLargestBuffer, kBackoffDefault, 0);
  if (!t.test) return t.fail("kvrRecogCreateFromFile");
  t.testSearch = kvrSearchCreateFromFile(t.session, t.test, searchFile, 1);
  if (!t.testSearch) return t.fail("kvrSearchCreateFromFile");
  t.freeUsers();
  if (!kvrPhrasespotConfigSet(t.session, t.test, t.testSearch, PS_DELAY, 250.0f))
    return t.fail("kvrPhrasespotConfigSet: delay");
  if (!kvrRecogConfigSet(t.session, t.test, REC_EPQ_ENABLE, 1.0f)) return t.fail("kvrRecogConfigSet: epq");
  if (!kvrRecogInit(t.session, t.test, t.testSearch, 1)) return t.fail("kvrRecogInit");

  demoPrintf(out, "Testing...");
  for (std::uint16_t n = 1; n <= kUdtTests; ++n) {
    char* text = nullptr;
    float sv = 0.0f;
    const char* reason = nullptr;
    if (!testUtterance(out, audio, t.session, t.test, n, kUdtTests, &text, &sv, &label, &reason))
      return t.fail(label, reason);
    // One limit, so the verdict does not tell a wrong word from a wrong user. The comparison is
    // made in double, which puts 0.35f, slightly below 0.35, on the rejected side.
    if (text && static_cast<double>(sv) < 0.35) {
      demoPrintf(out, "REJECTED %s\n", text);
    } else if (text) {
      demoPrintf(out, "ACCEPTED %s\n", text);
    }
    kvrRecogReset(t.session, t.test);
  }

  demoPrintf(out, "Cleaning up...");
  // Everything made in the session goes before the session itself, the same order as in fail().
  t.release();
  kvrSessionDestroy(t.session);
  t.session = nullptr;
  demoPrintf(out, "Done");
  return 0;
}

}  // namespace kvr
