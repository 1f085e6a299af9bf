// What the enrollment and combination calls share about the recognisers
// they make from a source recogniser.
#pragma once

#include <cstdint>

struct RecogObject;

namespace kvr {

// The most samples one pipe call of a recogniser made from `source` may
// carry: the source's frame buffers less three frames, in samples, at most
// 65535. A source with three frames of buffer or fewer gives 0, as a copy does.
std::uint64_t combinedCapacity(const RecogObject* source);

}  // namespace kvr
