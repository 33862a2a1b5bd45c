// The bytes of row cells: the layout lives in the host's core library, which
// the host's own actions share with the plug-in.
#pragma once

#include "tessaril/text_cell.h"
