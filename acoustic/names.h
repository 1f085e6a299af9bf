// The names object (`nn/descript3`): the unit inventory of one acoustic model.
// It says which phones the model knows, which model stands for each part of a
// phone in each phonetic context, which models share another's network output
// and what every phone and model is called. Search construction turns phones
// into models through it, the decoders turn models back into names, and
// compiled searches and duration models record its signature.
//
// Index spaces:
//   phone index  0 .. nPhones-1 (maps follow the phones where one space holds both)
//   model index  0 .. nBase-1                    base models (one network output each)
//                nBase .. nBase+nTied-1          tied models, scored with tiedSource[i]
//                .. nBase+nTied+nExtra-1         extra models (".garbage", ".any", ".nota")
//                .. nModels-1                    boundary models: the last entry (index
//                                                nPhones) of a context list of nPhones+1
// A model index of 65535 (kNoModel) in a context list, midModel or table means
// "no model"; nModels is 16-bit, so 65535 is never a real index.
//
// Every array and pool is a heap block of its own; an empty one has no block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

namespace kvr {

inline constexpr std::uint16_t kNoModel = 0xFFFF;

// Free every array, pool and the record. NULL does nothing.
void Descript3_destroy(nn_descript3* names);
void Descript2_destroy(nn_descript2* names);

// Deep copies, every array in a block of its own (empty arrays stay NULL).
// NULL for NULL.
nn_descript3* Descript3_clone(const nn_descript3* names);
nn_descript2* Descript2_clone(const nn_descript2* names);

// Older layout to current: list-form phones, no tables. NULL for NULL.
nn_descript3* Descript2_toDescript3(const nn_descript2* names);
// Current layout to older; NULL (after logging why, and with nothing left
// allocated) when a phone uses the full-table form, or for NULL.
nn_descript2* Descript3_toDescript2(const nn_descript3* names);

// Rewrites every three-part full-table phone that is really a list-form phone
// (block 1 constant, each row of block 0 constant, each column of block 2
// constant) into the list form. Returns the number of phones rewritten.
std::uint32_t Descript3_collapseContexts(nn_descript3* names);

// Marks a model and what it depends on in `used` (nModels bytes): a tied model
// also marks its source, a boundary model every context model of each phone
// whose list ends in it. Returns the model, or for a tied model marked now its
// source. A NULL `used`, an index at or above nModels, or a model already
// marked changes nothing and returns the index given.
std::uint16_t Descript_markUsedModel(std::uint16_t id, const nn_descript3* names, std::uint8_t* used);

// A model's name (m below nModels), or NULL when m, its offset or the pool
// cannot give a terminated name.
const char* Descript3_modelName(const nn_descript3* names, std::uint32_t m);
// The unit name at a byte offset of the unit pool, or NULL when the offset is
// outside the pool or the name is not terminated there.
const char* Descript3_unitName(const nn_descript3* names, std::uint32_t offset);

// The names signature: a 32-bit CRC (polynomial 0xDEADBEEF, MSB first, initial
// 0, no final xor) over 16-bit big-endian values: nPhones, nMaps, nModels,
// every byte of modelPool, then per phone midModel, minDur, maxDur and its
// left list, right list and table, then per map phone, minDur, maxDur. Names,
// offsets, defaultPhone, tied data, nBase and nExtra do not enter.
// The names object must be consistent (arrays as long as their counts).
std::uint32_t Descript3_crc(const nn_descript3* names);
// The same, counting and feeding only the maps whose minDur and maxDur are both
// non-zero, so placeholder maps leave it unchanged (speaker data).
std::uint32_t Descript3_speakerCrc(const nn_descript3* names);

// The names object that joining spotting searches makes has no real model
// table: its model-name pool is exactly "#" and its terminator.
bool Descript3_isJoinedStub(const nn_descript3* names);

// Checks a names object from outside (a file, a caller) before anything uses
// it: arrays present for their counts; context lists of 0, nPhones or
// nPhones+1 entries; tables of exactly nPositions x nPhones x nPhones entries
// (computed in 64 bits); every model index in lists, midModel and tables below
// nModels or kNoModel; tied sources below nBase; nBase + nTied + nExtra within
// nModels (not asked of the joined stub, whose model table is a placeholder);
// map phones below nPhones (placeholders aside); defaultPhone a phone (0 when
// there are none); every name offset inside its pool and terminated there.
// Returns true when the object may be used; otherwise false with a short
// reason in `reason` (cut to reasonSize; may be NULL).
bool Descript3_validate(const nn_descript3* names, char* reason, std::size_t reasonSize);

}  // namespace kvr
