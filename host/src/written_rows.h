#pragma once

#include <functional>

class ActionItem;
class OneRow;

// The row test of a writer, read from the parameters it saves (the writers'
// shared keys writeAllRows, testCol and testValue): true for a row that the
// writer writes. Empty when the writer writes every row.
std::function<bool(const OneRow &)> writtenRowTest(ActionItem &writer);
