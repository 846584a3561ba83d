#pragma once
// The byte permutation of the FlagMix body transformation. Both ends of the wire must
// hold the same table: the share service and tools/propsrv take it from here and nowhere
// else.
#include <array>
#include <cstdint>

namespace prop {

// PackMixTable[b] is what byte b becomes on the wire. A fixed permutation of 0..255.
extern const std::array<uint8_t, 256> PackMixTable;

// The receiving side's inverse, stored as bitwise complements: the restored byte is
// ~UnpackMixTable[b]. Derived from PackMixTable, never written by hand.
extern const std::array<uint8_t, 256> UnpackMixTable;

}  // namespace prop
