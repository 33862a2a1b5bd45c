#pragma once

#include <QStringList>

class ActionItem;
class Graph;

// The column names that reach an input pin of an action of the graph.
//
// The graph itself is left alone: a copy of the actions upstream of the pin
// runs until the first row reaches the pin's link, or until that part of the
// graph ends, and is then closed. Writers on the way are replaced by actions
// that hand their rows on untouched, so that asking for names writes no
// file. No names when the pin has no link or no row came.
QStringList probeInputColumnNames(Graph &graph, const ActionItem *action, int pin);
