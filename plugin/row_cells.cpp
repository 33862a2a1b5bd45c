/*
 * Defines the byte patterns that stand for missing values in cells.
 */
#include "row_cells.h"

namespace cells {

const unsigned char missingNumber[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const unsigned char missingText[1] = {0x80};

} // namespace cells
