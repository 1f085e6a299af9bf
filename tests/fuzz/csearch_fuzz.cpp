// Fuzz target: the bytes as the record body of every stored compiled-search
// layout. Whatever parses is converted to the current layout and validated;
// what passes is run through the operations that read a whole search
// (clone, concatenation with itself, downgrade, model lookup), which must
// then neither overrun nor fail validation of their own results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/bytes.h"
#include "core/errstatus.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"
#include "recog/csearch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr;
  static const char* const kLayouts[] = {"usearch/searchfC14", "usearch/searchfC13", "usearch/searchfC12",
                                         "usearch/searchfC11", "usearch/searchfC10"};
  kvrSession_t* session = kvrSessionCreate();
  for (const char* name : kLayouts) {
    const TypeEntry* type = nullptr;
    if (Obj_findType(session, name, &type) != 0) std::abort();
    ByteReader in{data, size, 0};
    void* record = Obj_read(session, type, nullptr, in);
    if (!record) continue;
    searchfC* search = convertStoredSearch(name, record);
    Obj_destroy(session, type, record);
    char reason[128];
    if (search && validateCompiledSearch(search, reason, sizeof reason)) {
      destroyCompiledSearch(cloneCompiledSearch(search));
      ErrorStatus status;
      searchfC* twice = concatSearch(search, search, "a_", "b_", &status);
      if (twice && !validateCompiledSearch(twice, reason, sizeof reason)) std::abort();
      destroyCompiledSearch(twice);
      Obj_delete(session, convertSearchfC14ToC12(search));
      for (std::uint32_t i = 0; i < search->amodelCount; ++i)
        if (findModelForUnit(search->netModelOffsets, search->netCount, search->amodels[i].model) >=
                (search->netCount > 0 ? search->netCount : 1))
          std::abort();
    }
    destroyCompiledSearch(search);
  }
  kvrSessionDestroy(session);
  return 0;
}
