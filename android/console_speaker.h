// The demo console's speaker flows: enrolling a speaker for verification on
// the trigger phrase from live audio, saving, exporting and reloading the
// enrolled recogniser and verifying test utterances with it; and the live
// speaker identification that the Java side drives buffer by buffer. Like
// the other console flows they know nothing of Java: audio comes from a
// DemoAudioSource (the binding wraps the Java audio-source object in one) and
// lines go to a DemoPrinter, so they run and are tested without a VM.
#pragma once

#include <cstdint>

#include "android/console.h"
#include "android/demoprint.h"
#include "kvr.h"

namespace kvr {

// Files of the trigger model inside the data directory.
inline constexpr const char* kTriggerPhrase = "hey computer";
inline constexpr const char* kTriggerModel = "trigger_hey_computer_am.raw";
// The trigger search of the verification demo: its paramA lies 1200 below
// the working value, as the demo adds 1200 before enrolling.
inline constexpr const char* kTriggerSearchVerify = "trigger_hey_computer_search_1.raw";
// The trigger search of the identification demo, at the working value.
inline constexpr const char* kTriggerSearchIdentify = "trigger_hey_computer_search_2.raw";
inline constexpr const char* kTriggerAntiSpeaker = "trigger_hey_computer_sv.raw";
inline constexpr const char* kTriggerEnrolledSearch = "trigger_hey_computer_enrolled_search.raw";
inline constexpr const char* kTriggerEnrolledNet = "trigger_hey_computer_enrolled_am.raw";
// The trigger demo's files.
inline constexpr const char* kUdtModel = "nn_en_us_mfcc_16k_15_250_v5.1.1.raw";
inline constexpr const char* kUdtPhonemeSearch = "phonemeSearch_1_5.raw";
inline constexpr const char* kUdtSpeakerData = "svsid_1_1.raw";
inline constexpr const char* kUdtEnrolledSearch = "mySearch.raw";
inline constexpr const char* kUdtEnrolledRecog = "myRecog.raw";
inline constexpr const char* kEmbeddedRecog = "myEmbeddedRecog.bin";
inline constexpr const char* kEmbeddedSearch = "myEmbeddedSearch.bin";
// The export target: format 36, no variant letter.
inline constexpr const char* kEmbeddedTarget = "aa36";

// One captured buffer: `count` samples at `samples`, valid until released.
struct DemoCapture {
  const std::int16_t* samples;
  std::uint32_t count;
  void* token;  // the source's own
};

// Where live audio comes from: start and stop capture (false when the
// source could not), and take the next captured buffer (false when none has
// come yet). Every buffer taken goes back through release.
struct DemoAudioSource {
  void* user;
  bool (*start)(void* user);
  bool (*stop)(void* user);
  bool (*next)(void* user, DemoCapture* out);
  void (*release)(void* user, DemoCapture* buffer);
  // Pause between two polls that found nothing, in ms; the loop gives up
  // after kDemoIdlePolls of them in a row.
  std::uint32_t pauseMs;
};

// A capture that brings no buffer for this many polls in a row has lost its
// source: the capture ends as if nothing was said.
inline constexpr std::uint32_t kDemoIdlePolls = 1500;

// The names of the enrollment-check flags set in `flags`: one static text,
// overwritten by the next call.
const char* checkFlagsText(std::uint32_t flags);

// Frees one user record of a demo (system allocator): its name, every
// enrollment's samples, file name and phone string, the array and the record.
void demoFreeUserList(kvrUser_t* user);

// The speaker-verification demo on `dir`: 0 when it ran to the end, 1 on a
// failure (logged only, nothing printed), with nothing left allocated.
int Console_speakerVerification(const DemoPrinter& out, const DemoAudioSource& audio, const char* dir);

// The user-defined-trigger demo on `dir`: two users enrol phrases of their
// own, the enrolled trigger is saved, exported, reloaded and tested. 0 when
// it ran to the end, 1 after a printed failure, with nothing left allocated.
int Console_udtsid(const DemoPrinter& out, const DemoAudioSource& audio, const char* dir);
// The grade the trigger demo prints with a phrase quality.
const char* Console_qualityGrade(float quality);

// ---- Live speaker identification ----

// Opens the identification demo for `users` users of at most `recordings`
// recordings each; NULL after a printed failure, with nothing left.
DemoHandle* Console_sidInit(const DemoPrinter& out, std::int32_t users, std::int32_t recordings, const char* dir);
// Pipes one buffer (as Console_pipePipe takes it). 2 when the phrase was
// spotted, 1 when not, 0 after a printed failure: the handle is destroyed.
int Console_sidPipe(DemoHandle** handle, const DemoPrinter& out, const void* buffer, std::int64_t capacity,
                    std::int64_t rate);
// The spotted utterance number `utterance` (from 0) of `users` users with
// `enrollments` each: stored for its user, the last enrollment adapting every
// user, or identified. 1, or 0 after a printed failure (handle destroyed).
int Console_sidResult(DemoHandle** handle, const DemoPrinter& out, std::int32_t utterance, std::int32_t users,
                      std::int32_t enrollments);
// Destroys the demo (NULL: nothing but the line) and prints "Done".
void Console_sidClose(DemoHandle* handle, const DemoPrinter& out);

}  // namespace kvr
