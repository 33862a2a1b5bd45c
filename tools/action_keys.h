#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// The parameters of the actions that `convert` sets by their XML keys, with
// their types and defaults, for checking --reader and --writer and for
// `tessaril-run keys`. A test holds this list to what the actions load and
// save.
struct ActionKey {
    enum Type { Text, Integer, Flag, Columns };
    const char *key;
    Type type;
    const char *defaultValue;
    const char *about;
    // The values an integer key takes; others are refused before a run.
    int minimum = 0;
    int maximum = 2147483647;
};

// The keys of an action by its class name; empty for an unknown action.
std::vector<ActionKey> actionKeys(const QString &className);
QStringList describedActions();

// "text", "integer", "0 or 1", "column names".
const char *typeName(ActionKey::Type type);

// Whether the value is one of the type's (an integer in decimal, 0 or 1).
bool valueFits(ActionKey::Type type, const QString &value);

// Whether the value is of the key's type and, for an integer, in its range.
bool valueFits(const ActionKey &key, const QString &value);

// What the key takes, for a message: "an integer from 0 to 6", "0 or 1".
QString whatKeyTakes(const ActionKey &key);

// The name of names nearest to given, when one is near enough to be what
// was meant (a letter case or a few letters apart); empty otherwise.
QString nearestName(const QString &given, const QStringList &names);
