// RIFF WAVE files: reading 8/16-bit PCM (mono or stereo), u-law and G.721
// into 16-bit mono samples, and writing mono PCM16, u-law or G.721 with a
// 44-byte header.
//
// Every routine returns 0 on success and 1 on failure, with the reason as text
// in the caller's GS_String (texts that begin with a line feed are appended to
// the message of the step that failed). Chunk sizes are outside input: file
// positions are 64-bit, every chunk moves the search forward, and no chunk is
// read or allocated beyond what the file holds. Chunks are not padded to even
// sizes (an odd-sized chunk followed by a pad byte hides the chunks after it),
// and a data chunk of size 0 is refused like any out-of-range length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/gstring.h"

namespace kvr {

// Format tags of the "fmt " chunk that the reader and writer know.
inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatUlaw = 7;
inline constexpr std::uint16_t kWaveFormatG721 = 64;

// Search flags of riffFindChunk.
inline constexpr int kRiffSearchForm = 0;   // a "RIFF" form of the wanted form type
inline constexpr int kRiffSearchChunk = 1;  // a sub-chunk with the wanted id

// A chunk: its id, where its data starts in the file and its size as stored.
struct RiffChunk {
  char id[4];
  std::uint64_t position;  // file offset of the chunk's data (a form's: of its first sub-chunk)
  std::uint32_t size;      // bytes, as stored (a form's: the RIFF size)
};

// The "fmt " record (little-endian in the file). Fields a short chunk lacks are 0.
struct WaveFormat {
  std::uint16_t formatTag;
  std::uint16_t channels;
  std::uint32_t sampleRate;  // Hz
  std::uint32_t byteRate;
  std::uint16_t blockAlign;
  std::uint16_t bitsPerSample;
};

// Finds the chunk (flag kRiffSearchChunk) or form (kRiffSearchForm) whose id is
// chunk->id, searching the data of `parent` (the whole file when NULL), and
// fills chunk's position and size.
int riffFindChunk(GS_String* err, std::FILE* f, RiffChunk* chunk, const RiffChunk* parent, int flag);
// Seeks to the end of a chunk's data ("seek failed").
int riffSkipChunk(GS_String* err, std::FILE* f, const RiffChunk* chunk);

// Reads a WAVE file from an open binary stream. With samples NULL only the
// count is computed; otherwise *samples becomes a heap array of *count samples
// that the caller frees with DBFree (nothing is returned on failure). channel:
// 1 the first channel, 2 the second, any other value the average of both.
// rate (Hz) and channels (NULL if not wanted) come from the "fmt " chunk.
// The span [startMs, endMs) restricts the samples unless it is 0, -1 (the
// whole recording); an end that is negative or beyond the recording means its end.
int riffReadWave(GS_String* err, std::FILE* f, std::int16_t** samples, std::uint32_t* rate, std::uint64_t* count,
                 int channel, std::uint16_t* channels, std::int32_t startMs, std::int32_t endMs);

// Writes count mono samples at `rate` Hz to path as PCM16 (1), u-law (7) or G.721 (64).
int riffWriteWave(GS_String* err, const char* path, const std::int16_t* samples, std::uint64_t count,
                  std::uint32_t rate, std::uint16_t formatTag);

// Decoders of the data chunk's bytes (data->size of them) by format; each
// allocates *samples (freed by the caller with DBFree) and sets *count.
int riffDecodePcm(GS_String* err, const WaveFormat* fmt, const RiffChunk* data, const std::uint8_t* bytes,
                  std::int16_t** samples, std::uint64_t* count, int channel);
int riffDecodeUlaw(GS_String* err, const WaveFormat* fmt, const RiffChunk* data, const std::uint8_t* bytes,
                   std::int16_t** samples, std::uint64_t* count, int channel);
int riffDecodeG721(GS_String* err, const WaveFormat* fmt, const RiffChunk* data, const std::uint8_t* bytes,
                   std::int16_t** samples, std::uint64_t* count, int channel);

// Writes one little-endian u32; 0 on success, 1 when the write fails.
int riffWriteU32(std::FILE* f, std::uint32_t v);
// Writes elemSize * count bytes in fwrite calls of at most 10000 bytes; returns
// count, or SIZE_MAX (all ones) when a write puts nothing out before the end.
std::size_t writeInChunks(const void* buffer, std::size_t elemSize, std::size_t count, std::FILE* f);

}  // namespace kvr
