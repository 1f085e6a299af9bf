// Every text the public audio calls (sample-rate conversion, WAVE files,
// playback) and the rate converter can produce, in one table.
#pragma once

namespace kvr {

enum AudioText {
  kTextConvertNoInput,       // kvrRecogSampleConvert without a sample buffer
  kTextWaveOpen,             // kvrWaveFromFile: the file cannot be opened
  kTextWaveRead,             // kvrWaveFromFile: the reader failed (its own text is dropped)
  kTextWaveSave,             // kvrWaveSaveToFile: followed by the writer's text
  kTextWavePlay,             // kvrWavePlay in a build without audio
  kTextCoefficientOverflow,  // standard error, printf format with the coefficient's index
  kAudioTextCount
};

inline constexpr const char* kAudioTexts[kAudioTextCount] = {
    "kvrRecogSampleConvert failed: invalid input buffer",
    "kvrWaveFromFile failed: Could not open file",
    "kvrWaveFromFile failed: riffReadWave",
    "kvrWaveSaveToFile failed: ",
    "kvrWavePlay failed: no audio support.",
    "OVERFLOW on icoeff: %u\n",
};

}  // namespace kvr
