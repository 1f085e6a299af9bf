// The demo console's search-building and recognition flows: building a word
// list, a time-of-day grammar and an incrementally edited search from the
// files of a data directory and saving them, and recognising with the saved
// searches, from a WAVE file in one pipe call, from a raw file block by
// block, and live, buffer by buffer. The Java binding
// (android/jni/console_jni.cpp) is a thin shim over these calls; they know
// nothing of Java, so they run and are tested without a VM.
//
// A data directory is a path prefix ending with a separator: every file is
// the directory text followed directly by its name. Progress, result and
// failure lines go to the caller's printer, each failure as one "Panic - "
// line after which everything the flow made is gone. The flows' own records
// and copies come from the system allocator, the engine's buffers go back
// through kvrFree.
#pragma once

#include <cstdint>

#include "android/demoprint.h"
#include "kvr.h"

namespace kvr {

// File names inside the data directory.
inline constexpr const char* kConsoleAcousticModel = "nn_en_us_mfcc_16k_15_250_v5.1.1.raw";
inline constexpr const char* kConsolePronunModel = "lts_en_us_9.5.2b.raw";
inline constexpr const char* kConsoleVocabulary = "names.txt";
inline constexpr const char* kConsoleListSearch = "names.raw";
inline constexpr const char* kConsoleGrammarSearch = "time.raw";
inline constexpr const char* kConsoleIncrementalSearch = "incremental.raw";
// The call-a-person recording of the list demo (WAVE, any rate).
inline constexpr const char* kConsoleListRecording = "call_person.wav";
// The grammar demo's audio: headerless 16-bit little-endian samples at 16 kHz.
inline constexpr const char* kConsoleGrammarAudio = "twelve_oclock_16khz.audio";
inline constexpr std::uint32_t kConsoleGrammarAudioRate = 16000;

// Longest data directory: the longest file name must still fit the 512-byte
// path buffer.
inline constexpr std::size_t kConsoleLongestDirectory = 511 - 35;  // 35: kConsoleAcousticModel
// The most bytes one live buffer may carry: 65535 samples.
inline constexpr std::int64_t kConsoleLargestBufferBytes = 131070;

// Search building: each reads the models of `dir`, builds its search and
// saves it there (names.raw from names.txt, time.raw, incremental.raw).
void Console_buildList(const DemoPrinter& out, const char* dir);
void Console_buildGrammar(const DemoPrinter& out, const char* dir);
void Console_buildIncremental(const DemoPrinter& out, const char* dir);

// Recognises the list demo's recording with names.raw in one pipe call,
// converted first when its rate is not the model's.
void Console_recogList(const DemoPrinter& out, const char* dir);
// Recognises the grammar demo's raw audio with time.raw, 2000 samples a
// block, without a flush: audio that ends inside speech reports it truncated.
void Console_recogGrammar(const DemoPrinter& out, const char* dir);

// The live demo's handle. It owns all three objects.
struct DemoHandle {
  kvrSession_t* session;
  kvrRecog_t* recog;
  kvrSearch_t* search;
};

// Opens the live demo over names.raw of `dir`; NULL after a printed failure
// (or a missing names.raw), with nothing left allocated.
DemoHandle* Console_pipeInit(const DemoPrinter& out, const char* dir);

// What Console_pipePipe did.
enum ConsolePipeOutcome {
  kConsolePipeFailed = 0,    // a call failed or the buffer was refused: the handle is destroyed
  kConsolePipeOpen = 1,      // the utterance goes on
  kConsolePipeFinished = 2,  // the utterance ended; its results are out, the recogniser reset
};

// Pipes one buffer of `capacity` bytes at `buffer` (16-bit samples in the
// host's byte order; an odd last byte is not a sample and is dropped) at
// `rate` Hz, converted when that is not the model's rate. When the
// utterance ends, prints the results and writes recorded.wav, detected.wav
// and the result_<n>_best.wrd/.phn alignment files into `dir`. A buffer at
// NULL with a non-zero capacity, a capacity below 0 or above 131070 bytes, a
// rate outside 1 .. 2^32 - 1, or a missing or too long `dir` is refused: the
// panic line, and the handle destroyed, as after a failed call. *handle is
// NULL afterwards whenever the outcome is kConsolePipeFailed.
ConsolePipeOutcome Console_pipePipe(DemoHandle** handle, const DemoPrinter& out, const void* buffer,
                                    std::int64_t capacity, std::int64_t rate, const char* dir);
// Destroys the live demo for a refusal made before its buffer was read (the
// binding's checks): the panic line with `reason`, then as a failed pipe.
ConsolePipeOutcome Console_pipeRefuse(DemoHandle** handle, const DemoPrinter& out, const char* reason);

// Destroys the live demo (NULL: nothing but the line) and prints "Done".
void Console_pipeClose(DemoHandle* handle, const DemoPrinter& out);

// The wordings of the pipe states, one column per place they are printed.
enum ConsoleStateColumn {
  kConsoleListFinal,     // recogList, after its one pipe call
  kConsoleGrammarBlock,  // recogGrammar, after each block
  kConsoleGrammarFinal,  // recogGrammar, after its loop
  kConsolePipeBuffer,    // recogPipePipe, after each buffer
};
// The text of `state` in `column`, or NULL where nothing is printed.
const char* Console_stateText(ConsoleStateColumn column, std::uint16_t state);

}  // namespace kvr
