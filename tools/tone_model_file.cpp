#include "tone_model_file.h"

#include <cstring>

#include "core/bytes.h"
#include "core/container.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"

namespace tonetrain {

using namespace kvr;

namespace {

// A keyed record with one value: key text with its NUL, the value, the word 1.
template <class Keyed, class V>
Keyed* keyedRecord(kvrSession_t* s, const char* key, V value) {
  auto* rec = DBNew<Keyed>();
  rec->keyLength = static_cast<std::uint32_t>(std::strlen(key) + 1);
  rec->valueCount = 1;
  rec->one = 1;
  Obj_alloc(s, &typeEntryOf<Keyed>(), rec, 1);
  std::memcpy(rec->key, key, rec->keyLength);
  rec->values[0] = value;
  return rec;
}

// Appends a copy of the record behind the tail (the first node when the list
// has no record yet); the new tail, or NULL.
ObjListNode* append(kvrSession_t* s, ObjListNode* head, ObjListNode* tail, const char* type, const void* rec) {
  if (!head->handle) return objListStart(s, &head->handle, type, rec) ? head : nullptr;
  return objListAppend(s, tail, type, rec);
}

}  // namespace

int writeToneModel(kvrSession_t* s, const char* path, const ModelFileParts& p) {
  auto* head = DBNew<ObjListNode>();
  ObjListNode* tail = head;

  raw values{};
  // Seven single-precision values in little-endian order, the target's byte
  // order, which the recogniser reads without conversion.
  values.length = 4 * kvrtest::tone::kModelValueCount;
  Obj_alloc(s, &typeEntryOf<raw>(), &values, 1);
  for (std::uint32_t i = 0; i < kvrtest::tone::kModelValueCount; ++i) putLEf32(values.data + 4 * i, p.values[i]);
  tail = append(s, head, tail, "raw", &values);
  Obj_freeFields(s, &typeEntryOf<raw>(), &values);

  if (tail) tail = append(s, head, tail, "nn/descript3", p.names);
  if (tail) tail = append(s, head, tail, "mfccdd/iconstant5", p.constants);
  if (tail) tail = append(s, head, tail, "nn/cnnC", p.net);

  const AdjustSettings& a = p.adjust;
  struct FloatKey {
    const char* key;
    float value;
  };
  struct IntKey {
    const char* key;
    std::int32_t value;
  };
  // In the order a recogniser saves them.
  const auto addFloat = [&](const FloatKey& k) {
    if (!tail) return;
    keyed_float* rec = keyedRecord<keyed_float>(s, k.key, k.value);
    tail = append(s, head, tail, "keyed/float", rec);
    Obj_destroy(s, &typeEntryOf<keyed_float>(), rec);
  };
  const auto addInt = [&](const IntKey& k) {
    if (!tail) return;
    keyed_s32* rec = keyedRecord<keyed_s32>(s, k.key, k.value);
    tail = append(s, head, tail, "keyed/s32", rec);
    Obj_destroy(s, &typeEntryOf<keyed_s32>(), rec);
  };
  addFloat({"epqMin", a.epqMin});
  addInt({"epqEnabled", a.epqEnabled});
  addInt({"SVadjustMethod", a.svAdjustMethod});
  addFloat({"SVadjust1", a.svAdjust[0]});
  addFloat({"SVadjust2", a.svAdjust[1]});
  addFloat({"SVadjust3", a.svAdjust[2]});
  addFloat({"SVadjust4", a.svAdjust[3]});
  addInt({"paramAadjustMethod", a.paramAAdjustMethod});
  addFloat({"paramAadjust1", a.paramAAdjust[0]});
  addFloat({"paramAadjust2", a.paramAAdjust[1]});
  addFloat({"paramAadjust3", a.paramAAdjust[2]});
  addFloat({"paramAadjust4", a.paramAAdjust[3]});

  const int rc = tail ? kvrObjWrite(s, head, path) : -1;
  objListDestroy(s, head);
  return rc;
}

}  // namespace tonetrain
