// Fuzz target: the bytes as the record body of a feature database. What
// parses and passes featsDB_validate is read in chunks, copied, and searched
// for segments of every category it names (with and without contexts) over a
// small names object, which must neither overrun nor leave anything behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"
#include "speaker/base/speaker_free.h"
#include "speaker/featdb.h"
#include "speaker/speaker_object.h"

namespace {

// One phone ".pau" whose middle model is 0, with base model 0 and no others.
struct TinyNames {
  kvr::nn_descript3 names{};
  kvr::nn_triphone phone{};
  char pool[6] = ".pau";
  TinyNames() {
    phone.midModel = 0;
    names.nPhones = 1;
    names.phones = &phone;
    names.unitPoolSize = sizeof pool;
    names.unitPool = pool;
    names.nBase = 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr;
  ByteReader in{data, size, 0};
  auto* db = static_cast<speaker_speakerFeatsDB1*>(
      Obj_read(nullptr, &typeEntryOf<speaker_speakerFeatsDB1>(), nullptr, in));
  if (!db) return 0;
  char reason[96];
  if (!featsDB_validate(db, reason, sizeof reason)) {
    Speaker_destroyFeatDB(db);
    return 0;
  }
  for (std::uint32_t chunks = 1; chunks <= 3; ++chunks)
    for (std::uint32_t i = 0; i < chunks; ++i) {
      std::int16_t** rows = nullptr;
      std::uint32_t n = 0;
      std::uint16_t dim = 0;
      if (getFeatsDB(db, i, chunks, &rows, &n, &dim) == 1) featDB_freeRows(rows, n);
    }
  Speaker_destroyFeatDB(featsDB_copy(db));

  const std::uint16_t featDim = db->numFiles ? db->files[0].frameDim : 4;
  speaker_speaker6* speaker = Speaker_create(1, 1, 500, 10, static_cast<std::int16_t>(featDim ? featDim : 4));
  if (speaker) {
    TinyNames tiny;
    db->namesCrc = 0;
    speaker->featDB = db;
    speaker->numFeatDB = 1;
    for (std::uint32_t c = 0; c < db->numDbCats && c < 8; ++c)
      for (const std::int16_t context : {-1, 0}) {
        std::int16_t** rows = nullptr;
        std::uint32_t n = 0, starts[2];
        std::uint16_t dim = 0;
        if (Speaker_findDBData(speaker, &tiny.names, static_cast<std::int16_t>(db->dbCatId[c]), 0, 2, context, context,
                               2, &rows, &n, &dim, starts) == 1)
          featDB_freeRows(rows, n);
      }
    speaker->featDB = nullptr;
    speaker->numFeatDB = 0;
    Speaker_destroy(speaker);
  }
  Speaker_destroyFeatDB(db);
  return 0;
}
