/*
 * Reads RIFF WAVE files into 16-bit samples and writes mono ones, as PCM, u-law or G.721. On the
 * way in, riffReadWave finds the WAVE form, then its "fmt " and "data" chunks, checks their
 * lengths, loads the data bytes, hands them to the decoder chosen by the format tag and cuts the
 * result to the wanted time span. On the way out, riffWriteWave checks its arguments, encodes the
 * samples in memory and only then opens the file and writes header and payload. Functions that
 * take an error string return non-zero on failure and leave the reason in that string. The file
 * position is shared state that most helpers move, so each step seeks to where it reads.
 */
#include "acoustic/wave.h"

#include <sys/types.h>

#include <cmath>
#include <cstring>

#include "acoustic/g711.h"
#include "acoustic/g721.h"
#include "core/bytes.h"
#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {

// seekTo casts positions up to INT64_MAX to off_t, and a chunk of nearly 4 GB already ends beyond
// what a 32-bit off_t can hold.
static_assert(sizeof(off_t) >= 8, "file positions must be 64-bit");

namespace {

// Largest chunk length the reader accepts; 0 is refused too.
constexpr std::uint32_t kMaxChunkLength = 4294901760u;
// The data chunk is read in pieces of at most this many bytes.
constexpr std::size_t kReadPiece = 1048576;
// writeInChunks hands fwrite at most this many bytes at a time.
constexpr std::size_t kWritePiece = 10000;
// Bytes of the "fmt " chunk the reader keeps; the fields it uses are the first 16.
constexpr std::size_t kFormatKeep = 20;

bool seekTo(std::FILE* f, std::uint64_t pos) {
  // A larger value would turn negative in the cast to off_t.
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0;
}

// Length of the file in bytes (moves the file position).
bool fileLength(std::FILE* f, std::uint64_t* len) {
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(f);
  if (end < 0) return false;
  *len = static_cast<std::uint64_t>(end);
  return true;
}

// True when the file holds `size` bytes from `pos` on.
bool fileHolds(std::uint64_t fileLen, std::uint64_t pos, std::uint64_t size) {
  // Comparing by subtraction avoids the sum pos + size, which could wrap: riffFindChunk passes
  // UINT64_MAX as the length when the search has no parent. The first test keeps the subtraction
  // from going below zero.
  return pos <= fileLen && fileLen - pos >= size;
}

bool lengthInRange(std::uint32_t size) { return size != 0 && size <= kMaxChunkLength; }

// Every text passed here is a string literal, so it stays valid for as long as the borrowed
// pointer is held.
void setText(GS_String* err, const char* text) { GS_set(err, text, kGSBorrowed); }

// Reads the header fields from the chunk's body, seeking there itself because fileLength leaves
// the position at the end of the file.
int readFormat(GS_String* err, std::FILE* f, const RiffChunk& chunk, WaveFormat* fmt) {
  std::uint64_t fileLen = 0;
  if (!fileLength(f, &fileLen) || !seekTo(f, chunk.position)) {
    setText(err, "seek failed");
    return 1;
  }
  // Zeroed so that a short chunk gives 0 for the fields it lacks: with 14 bytes, bitsPerSample
  // becomes 0, which each decoder refuses.
  std::uint8_t raw[kFormatKeep] = {};
  const std::size_t keep = chunk.size < kFormatKeep ? chunk.size : kFormatKeep;
  // The whole chunk must lie inside the file, even though at most kFormatKeep bytes of it are
  // read.
  if (!fileHolds(fileLen, chunk.position, chunk.size) || std::fread(raw, 1, keep, f) != keep) {
    setText(err, "fmt chunk read failed.");
    return 1;
  }
  fmt->formatTag = getLE16(raw);
  fmt->channels = getLE16(raw + 2);
  fmt->sampleRate = getLE32(raw + 4);
  fmt->byteRate = getLE32(raw + 8);
  fmt->blockAlign = getLE16(raw + 12);
  fmt->bitsPerSample = getLE16(raw + 14);
  return 0;
}

// Reads the data chunk's bytes into a new heap buffer of data.size bytes.
std::uint8_t* readData(GS_String* err, std::FILE* f, const RiffChunk& data) {
  if (!seekTo(f, data.position)) {
    setText(err, "seek failed");
    return nullptr;
  }
  auto* bytes = DBAllocArray<std::uint8_t>(data.size);
  std::uint64_t got = 0;
  while (got < data.size) {
    const std::uint64_t left = data.size - got;
    const std::size_t want = left < kReadPiece ? static_cast<std::size_t>(left) : kReadPiece;
    const std::size_t n = std::fread(bytes + got, 1, want, f);
    // A short read just continues the loop; only a read of nothing, at the end of the file or on
    // an error, gives up and frees the partial buffer.
    if (n == 0) {
      DBFree(bytes);
      setText(err, "truncated \"data\" chunk");
      return nullptr;
    }
    got += n;
  }
  return bytes;
}

// Keeps the samples of [startMs, endMs) at the front of the array.
std::uint64_t applySpan(std::int16_t* samples, std::uint64_t count, std::uint32_t rate, std::int32_t startMs,
                        std::int32_t endMs) {
  const double r = rate;
  // The end is rounded up after adding half a sample, the start is rounded down. At 8000 Hz, 100
  // to 200 ms gives s = 800 and e = ceil(1600.5) = 1601, so 801 samples are kept.
  const auto e = satTrunc<std::int64_t>(std::ceil(static_cast<double>(endMs) * r / 1000.0 + 0.5));
  auto s = satTrunc<std::int64_t>(std::floor(r * static_cast<double>(startMs) / 1000.0));
  if (s < 0) s = 0;
  // A negative e, or one past the last sample, means the end of the recording: endMs -1 at 8000 Hz
  // gives e = -7 and so stop = count.
  const std::uint64_t stop = e >= 0 && static_cast<std::uint64_t>(e) <= count ? static_cast<std::uint64_t>(e) : count;
  const auto first = static_cast<std::uint64_t>(s);
  const std::uint64_t kept = first < stop ? stop - first : 0;
  // Source and target can overlap, hence memmove. The array keeps its allocated size; only the
  // returned count shrinks.
  if (kept && first) std::memmove(samples, samples + first, kept * sizeof *samples);
  return kept;
}

bool writeBytes(std::FILE* f, const void* p, std::size_t n) { return std::fwrite(p, 1, n, f) == n; }

}  // namespace

// Walks the chunk headers from the start of the parent's body, or of the file without a parent,
// until the wanted id turns up; chunk->id is the input, position and size are the result. In a
// plain file the form header is at 0 and its body at 12; a "fmt " header there with 16 bytes of
// body puts the next header at 12 + 8 + 16 = 36.
int riffFindChunk(GS_String* err, std::FILE* f, RiffChunk* chunk, const RiffChunk* parent, int flag) {
  if (flag != kRiffSearchForm && flag != kRiffSearchChunk) {
    setText(err, "bad search flag");
    return 1;
  }
  const bool form = flag == kRiffSearchForm;
  const char* const notFound = form ? "RIFF form type not found" : "RIFF chunk not found";
  const char* const corrupt = form ? "Corrupt RIFF file" : "corrupt RIFF file";

  const std::uint64_t start = parent ? parent->position : 0;
  const std::uint64_t end = parent ? parent->position + parent->size : UINT64_MAX;
  std::uint64_t fileLen = 0;
  if (!fileLength(f, &fileLen) || !seekTo(f, start)) {
    setText(err, "seek failed");
    return 1;
  }
  // Positions only grow (by at least 8 bytes a chunk) and a header must lie
  // inside both the range and the file, so the search ends.
  for (std::uint64_t pos = start;;) {
    // The eight bytes are the id and the length. Running out of room here is the normal way for a
    // search to end without a match.
    if (!fileHolds(end, pos, 8) || !fileHolds(fileLen, pos, 8)) {
      setText(err, notFound);
      return 1;
    }
    if (!seekTo(f, pos)) {
      setText(err, "seek failed");
      return 1;
    }
    std::uint8_t header[8];
    if (std::fread(header, 1, 4, f) != 4) {
      setText(err, std::feof(f) ? notFound : corrupt);
      return 1;
    }
    if (std::fread(header + 4, 1, 4, f) != 4) {
      const char* why = GS_strerror();
      setText(err, "fread failed: ");
      GS_append(err, why, nullptr);
      return 1;
    }
    const std::uint32_t size = getLE32(header + 4);
    if (form && std::memcmp(header, "RIFF", 4) == 0) {
      std::uint8_t type[4];
      if (std::fread(type, 1, 4, f) != 4) {
        setText(err, std::feof(f) ? notFound : corrupt);
        return 1;
      }
      if (std::memcmp(type, chunk->id, 4) == 0) {
        // Skips id, length and form type, so a search with this form as parent starts at its first
        // inner chunk.
        chunk->position = pos + 12;
        chunk->size = size;
        return 0;
      }
      pos += 12;  // look inside this form
      continue;
    }
    if (!form && std::memcmp(header, chunk->id, 4) == 0) {
      chunk->position = pos + 8;
      chunk->size = size;
      return 0;
    }
    // Widened before adding, since 8 + 4294967295 would wrap in 32 bits and send the search
    // backwards.
    pos += 8 + std::uint64_t{size};
  }
}

int riffSkipChunk(GS_String* err, std::FILE* f, const RiffChunk* chunk) {
  // fseeko accepts a position past the end of the file, so success does not show that the chunk is
  // complete.
  if (!seekTo(f, chunk->position + chunk->size)) {
    setText(err, "seek failed");
    return 1;
  }
  return 0;
}

// Expects data->size readable bytes at `bytes`. On success the caller owns the new array; on
// failure neither output is touched. For stereo, channel 1 or 2 picks that side and any other
// value mixes both; mono input ignores it.
int riffDecodePcm(GS_String* err, const WaveFormat* fmt, const RiffChunk* data, const std::uint8_t* bytes,
                  std::int16_t** samples, std::uint64_t* count, int channel) {
  const unsigned channels = fmt->channels;
  const unsigned bits = fmt->bitsPerSample;
  if (channels != 1 && channels != 2) {
    setText(err, "PCM WAVE file contains more than 2 data channels");
    return 1;
  }
  if (bits != 8 && bits != 16) {
    GS_SpfResult(err, "%d bits per sample PCM format not supported", static_cast<int>(bits));
    return 1;
  }
  // Both divisions round down, so an incomplete last frame is dropped: 7 bytes of 16-bit stereo
  // give 7 / 2 / 2 = 1 sample.
  const std::uint64_t n = std::uint64_t{data->size} / (bits / 8) / channels;
  auto* out = DBAllocArray<std::int16_t>(n);
  if (bits == 16) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint8_t* p = bytes + i * 2 * channels;
      // The cast restores the sign: bytes FE FF read as 0xFFFE and become -2.
      const int a = static_cast<std::int16_t>(getLE16(p));
      if (channels == 1) {
        out[i] = static_cast<std::int16_t>(a);
        continue;
      }
      const int b = static_cast<std::int16_t>(getLE16(p + 2));
      // The sum is formed in int, so two full-scale samples do not overflow; the halving truncates
      // toward zero, -3 giving -1.
      out[i] = static_cast<std::int16_t>(channel == 1 ? a : channel == 2 ? b : (a + b) / 2);
    }
  } else {
    // 8-bit samples are unsigned around 128.
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint8_t* p = bytes + i * channels;
      const int a = p[0];
      if (channels == 1) {
        // Maps 0 to -32768, 128 to 0 and 255 to 32512, all within 16 bits.
        out[i] = static_cast<std::int16_t>((a - 128) * 256);
        continue;
      }
      const int b = p[1];
      // The mix removes both offsets at once and scales by 128, half of 256, so no bit is lost to
      // a division: 255 and 128 give 127 * 128 = 16256.
      out[i] = static_cast<std::int16_t>(channel == 1   ? (a - 128) * 256
                                         : channel == 2 ? (b - 128) * 256
                                                        : (a + b - 256) * 128);
    }
  }
  *samples = out;
  *count = n;
  return 0;
}

int riffDecodeUlaw(GS_String* err, const WaveFormat* fmt, const RiffChunk* data, const std::uint8_t* bytes,
                   std::int16_t** samples, std::uint64_t* count, int /*channel*/) {
  if (fmt->channels != 1) {
    setText(err, "u-law WAVE file contains more than one data channel");
    return 1;
  }
  if (fmt->bitsPerSample != 8) {
    GS_SpfResult(err, "%d bits per sample u-law format not supported", static_cast<int>(fmt->bitsPerSample));
    return 1;
  }
  const std::uint64_t n = data->size;
  auto* out = DBAllocArray<std::int16_t>(n);
  // One byte holds one sample, so the sample count equals the chunk length.
  for (std::uint64_t i = 0; i < n; ++i) out[i] = ulawToLinear(bytes[i]);
  *samples = out;
  *count = n;
  return 0;
}

// The decoder supplies both the sample buffer and its count; riffReadWave later owns that buffer
// like the other decoders' arrays.
int riffDecodeG721(GS_String* err, const WaveFormat* fmt, const RiffChunk* data, const std::uint8_t* bytes,
                   std::int16_t** samples, std::uint64_t* count, int /*channel*/) {
  if (fmt->channels != 1) {
    setText(err, "G721 WAVE file contains more than one data channel");
    return 1;
  }
  if (fmt->bitsPerSample != 4) {
    setText(err, "# of bits per sample is inconsistent with G721 format");
    return 1;
  }
  *samples = g721_decodeBuffer(bytes, data->size, count);
  return 0;
}

// With samples NULL this only counts: nothing is decoded, and channel and the time span have no
// effect. On failure *samples is NULL and *count is untouched, but *rate and *channels may already
// be set, as they are stored once the format has been read.
int riffReadWave(GS_String* err, std::FILE* f, std::int16_t** samples, std::uint32_t* rate, std::uint64_t* count,
                 int channel, std::uint16_t* channels, std::int32_t startMs, std::int32_t endMs) {
  if (samples) *samples = nullptr;

  RiffChunk form = {{'W', 'A', 'V', 'E'}, 0, 0};
  if (riffFindChunk(err, f, &form, nullptr, kRiffSearchForm)) {
    GS_append(err, "\nnot a RIFF waveform audio file", nullptr);
    return 1;
  }

  // Every chunk is searched from the form's start, so their order does not matter.
  RiffChunk fmtChunk = {{'f', 'm', 't', ' '}, 0, 0};
  if (riffFindChunk(err, f, &fmtChunk, &form, kRiffSearchChunk)) {
    GS_append(err, "\nwaveform audio file has no \"fmt \" chunk.", nullptr);
    return 1;
  }
  if (!lengthInRange(fmtChunk.size)) {
    setText(err, "RIFF chunk length out of range");
    return 1;
  }
  WaveFormat fmt;
  if (readFormat(err, f, fmtChunk, &fmt)) return 1;
  if (rate) *rate = fmt.sampleRate;
  if (channels) *channels = fmt.channels;
  if (riffSkipChunk(err, f, &fmtChunk)) return 1;

  RiffChunk data = {{'d', 'a', 't', 'a'}, 0, 0};
  if (riffFindChunk(err, f, &data, &form, kRiffSearchChunk)) {
    GS_append(err, "\nwaveform audio file has no \"data\" chunk.", nullptr);
    return 1;
  }
  if (!lengthInRange(data.size)) {
    setText(err, "RIFF chunk length out of range");
    return 1;
  }
  // The data chunk's length is checked against the file before anything is
  // counted or allocated.
  std::uint64_t fileLen = 0;
  if (!fileLength(f, &fileLen)) {
    setText(err, "seek failed");
    return 1;
  }
  // Kept as a flag because the two paths report in a different order: counting names an
  // unsupported format first, decoding names the truncation first.
  const bool truncated = !fileHolds(fileLen, data.position, data.size);

  if (!samples) {
    std::uint64_t n = 0;
    switch (fmt.formatTag) {
      case kWaveFormatPcm:
      case kWaveFormatUlaw: {
        const unsigned bytesPerSample = fmt.bitsPerSample / 8u;
        // Guards the divisions: a header with 0 channels or fewer than 8 bits per sample counts as
        // 0 samples here instead of dividing by zero.
        if (bytesPerSample != 0 && fmt.channels != 0) n = std::uint64_t{data.size} / bytesPerSample / fmt.channels;
        break;
      }
      case kWaveFormatG721:
        // Each byte carries two 4-bit codes.
        n = 2 * std::uint64_t{data.size};
        break;
      default:
        setText(err, "WAVE encoding format not supported");
        return 1;
    }
    if (truncated) {
      setText(err, "truncated \"data\" chunk");
      return 1;
    }
    if (count) *count = n;
    return 0;
  }

  if (truncated) {
    setText(err, "truncated \"data\" chunk");
    return 1;
  }
  std::uint8_t* bytes = readData(err, f, data);
  if (!bytes) return 1;

  std::int16_t* out = nullptr;
  std::uint64_t n = 0;
  // Stays 1 for an unknown format tag, so the default case ends in the common failure path below.
  int rc = 1;
  switch (fmt.formatTag) {
    case kWaveFormatPcm:
      rc = riffDecodePcm(err, &fmt, &data, bytes, &out, &n, channel);
      break;
    case kWaveFormatUlaw:
      rc = riffDecodeUlaw(err, &fmt, &data, bytes, &out, &n, channel);
      break;
    case kWaveFormatG721:
      rc = riffDecodeG721(err, &fmt, &data, bytes, &out, &n, channel);
      break;
    default:
      GS_SpfResult(err, "WAVE format (id 0x%x) not supported", static_cast<unsigned>(fmt.formatTag));
      break;
  }
  DBFree(bytes);
  if (rc) {
    DBFree(out);
    return 1;
  }

  // 0 and -1 stand for the whole recording and skip the trimming, which works in samples per
  // channel after decoding.
  if (!(startMs == 0 && endMs == -1)) n = applySpan(out, n, fmt.sampleRate, startMs, endMs);
  *samples = out;
  if (count) *count = n;
  return 0;
}

// Returns 0 on success, unlike writeBytes, hence the comparisons with 0 in riffWriteWave. The
// bytes are laid out little-endian whatever the host's order.
int riffWriteU32(std::FILE* f, std::uint32_t v) {
  std::uint8_t b[4];
  putLE32(b, v);
  return writeBytes(f, b, 4) ? 0 : 1;
}

// Returns count when everything was written and SIZE_MAX on failure, never a partial count.
std::size_t writeInChunks(const void* buffer, std::size_t elemSize, std::size_t count, std::FILE* f) {
  // Keeps the product below from wrapping to a small total that would look like a complete write.
  if (elemSize != 0 && count > SIZE_MAX / elemSize) return SIZE_MAX;
  const std::size_t total = elemSize * count;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  for (std::size_t done = 0; done < total;) {
    const std::size_t want = total - done < kWritePiece ? total - done : kWritePiece;
    const std::size_t n = std::fwrite(p + done, 1, want, f);
    if (n == 0) return SIZE_MAX;
    done += n;
  }
  return count;
}

// Writes one channel. Arguments are checked and samples encoded before fopen, because "wb" empties
// an existing file: a refused call leaves it as it was. Messages are appended to err, not set.
int riffWriteWave(GS_String* err, const char* path, const std::int16_t* samples, std::uint64_t count,
                  std::uint32_t rate, std::uint16_t formatTag) {
  // Data bytes per format, and the header fields that go with them.
  std::uint64_t maxCount = 0;
  std::uint16_t blockAlign = 0, bits = 0;
  switch (formatTag) {
    case kWaveFormatPcm:
      // The RIFF length is 36 plus the data: 4 for "WAVE", 24 for the "fmt " chunk and 8 for the
      // data header. At the limit, 2 * 2147483629 + 36 = 4294967294 still fits 32 bits.
      maxCount = (UINT32_MAX - 36u) / 2;
      blockAlign = 2;
      bits = 16;
      break;
    case kWaveFormatUlaw:
      maxCount = UINT32_MAX - 36u;
      blockAlign = 1;
      bits = 8;
      break;
    case kWaveFormatG721:
      // Two samples share a byte, so twice as many fit; blockAlign stays 0 for this format.
      maxCount = 2 * std::uint64_t{UINT32_MAX - 36u};
      bits = 4;
      break;
    default:
      GS_append(err, "format not supported", nullptr);
      return 1;
  }
  // The header's 32-bit sizes and rates must hold the values, never wrap.
  if (count > maxCount) {
    GS_append(err, "too many samples for a WAVE file", nullptr);
    return 1;
  }
  // The PCM byte rate is 2 * rate and must fit 32 bits too.
  if (rate == 0 || (formatTag == kWaveFormatPcm && rate > UINT32_MAX / 2)) {
    GS_append(err, "sample rate out of range", nullptr);
    return 1;
  }
  // No samples at all is allowed and gives a file of just the 44 header bytes, which riffReadWave
  // refuses because its data length is 0.
  if (count != 0 && !samples) {
    GS_append(err, "no samples given", nullptr);
    return 1;
  }

  std::uint8_t* payload = nullptr;
  std::uint64_t dataSize = 0;
  if (count != 0) {
    switch (formatTag) {
      case kWaveFormatPcm:
        dataSize = 2 * count;
        payload = DBAllocArray<std::uint8_t>(dataSize);
        for (std::uint64_t i = 0; i < count; ++i) putLE16(payload + 2 * i, static_cast<std::uint16_t>(samples[i]));
        break;
      case kWaveFormatUlaw:
        dataSize = count;
        payload = DBAllocArray<std::uint8_t>(dataSize);
        for (std::uint64_t i = 0; i < count; ++i) payload[i] = linearToUlaw(samples[i]);
        break;
      default:
        payload = g721_encodeBuffer(samples, count, &dataSize);
        break;
    }
  }
  const std::uint32_t byteRate =
      formatTag == kWaveFormatPcm ? 2 * rate : formatTag == kWaveFormatUlaw ? rate : 0;

  std::FILE* f = std::fopen(path, "wb");
  if (!f) {
    const char* why = GS_strerror();
    GS_append(err, "could not open \"", path, "\" for output: ", why, nullptr);
    DBFree(payload);
    return 1;
  }

  std::uint8_t fmtBody[16];
  putLE16(fmtBody, formatTag);
  putLE16(fmtBody + 2, 1);
  putLE32(fmtBody + 4, rate);
  putLE32(fmtBody + 8, byteRate);
  putLE16(fmtBody + 12, blockAlign);
  putLE16(fmtBody + 14, bits);
  const auto size32 = static_cast<std::uint32_t>(dataSize);
  // The chain stops at the first failed write. With no data the payload pointer is still NULL, so
  // that last write is skipped.
  bool ok = writeBytes(f, "RIFF", 4) && riffWriteU32(f, 36 + size32) == 0 && writeBytes(f, "WAVEfmt ", 8) &&
            riffWriteU32(f, 16) == 0 && writeBytes(f, fmtBody, sizeof fmtBody) && writeBytes(f, "data", 4) &&
            riffWriteU32(f, size32) == 0 &&
            (dataSize == 0 || writeInChunks(payload, 1, static_cast<std::size_t>(dataSize), f) == dataSize);
  if (!ok) {
    const char* why = GS_strerror();
    GS_append(err, "fwrite of '", path, "' failed: ", why, nullptr);
  }
  // Buffered data that cannot be put out fails the write too.
  if (std::fclose(f) != 0 && ok) {
    // fclose comes first in the condition, so the file is closed after a failed write too, and the
    // message of that earlier failure is not followed by a second one.
    ok = false;
    const char* why = GS_strerror();
    GS_append(err, "fwrite of '", path, "' failed: ", why, nullptr);
  }
  DBFree(payload);
  return ok ? 0 : 1;
}

}  // namespace kvr
