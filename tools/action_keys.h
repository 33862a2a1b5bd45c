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
};

// The keys of an action by its class name; empty for an unknown action.
std::vector<ActionKey> actionKeys(const QString &className);
QStringList describedActions();

// "text", "integer", "0 or 1", "column names".
const char *typeName(ActionKey::Type type);

// Whether the value is one of the type's (an integer in decimal, 0 or 1).
bool valueFits(ActionKey::Type type, const QString &value);
