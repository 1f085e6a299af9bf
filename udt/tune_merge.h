// Combining tuning data collected in several places: merging all fields of
// one store into another of the same phrases and settings, extracting some
// fields into a new store, and synchronising two tune objects through sync
// records (udt/tune_object.h), which carry the fields added since the last
// synchronisation and the names of those deleted.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "udt/tune_object.h"
#include "udt/tune_store.h"

namespace kvr {

// Appends every field of `part` to `full` (delay in milliseconds). The stores
// must agree in phrase count, leading score levels and garbage values and
// names-object count; with `fullCheck` also in names signatures, counting
// mode, every phrase (nota flag, words, text, state count), limits, frame
// period, graphs and flags; otherwise status 28 (empty text) and nothing
// changes. Garbage levels are cut to the part's count and kept levels
// equalised by dropping the last level of whichever keeps more (so `part`
// may lose levels too); after each appended field the limit is enforced, and
// status 23 (the phrase text) ends the merge with the fields appended so far.
// `full` and `part` must be different stores.
void Tune_merge(TuneStore* full, TuneStore* part, std::uint16_t delayMs, std::uint8_t fullCheck,
                ErrorStatus* status);

// A new store holding copies of the named fields (in the order of the
// names) with their spots; no graph, no prune statistics, flag 2 cleared.
// NULL without a status for no names or a store without phrases; NULL with
// status 26 (the name) for a name that is no field.
TuneStore* Tune_extract(const TuneStore* store, std::uint16_t nameCount, const char* const* names,
                        std::uint16_t delayMs, ErrorStatus* status);

// Without `sync`: a new sync record made from `tune` (its added fields with
// their spots, the names of its other fields, its deleted-field names, its
// settings and word list); tune's added and deleted lists are emptied.
// With `sync`: deletes sync's deleted fields from tune's store and merges in
// the fields of sync's store that tune lacks (without the full check); then,
// with `reply` set, returns the reply: a sync record made from tune as above
// (its own additions and deletions since its last synchronisation, the
// merged fields not among them), so that one exchange brings both sides
// level; without `reply` NULL. Status 29 "tune is actually a sync" / "sync is
// actually a tune" for the wrong kind of record, else the status of the
// failing step (no reply is made then). The public call passes no reply.
TuneRecord* Tune_synch(TuneRecord* tune, const TuneRecord* sync, std::uint8_t reply, ErrorStatus* status);

// Index of the first field named `name`, or -1.
std::int64_t Tune_findField(const TuneStore* store, const char* name);

}  // namespace kvr
