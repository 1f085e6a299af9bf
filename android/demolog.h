// The Android log tag of the Java binding and the demo console (the engine
// itself logs under kLogTag).
#pragma once

namespace kvr {

inline constexpr const char* kDemoLogTag = "VORAZuruzuz";

}  // namespace kvr
