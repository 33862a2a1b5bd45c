// The bytes of row cells: the layout lives in the host's core library, which
// the host's own actions share with the plug-in.
#pragma once

#include "tessaril/text_cell.h"

namespace cells {

// Four prefix bytes hold 28 bits: L is at most 2^28 - 1, so a text cell
// holds at most 2^28 - 2 code units.
constexpr uint32_t maxTextUnits = (1u << 28) - 2;

} // namespace cells
