#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <memory>

class ActionItem;
class GlobalParameters;
class XMLNode;

// Every action class the host knows, by class name: its own actions and
// those of the plug-ins it loaded. Each entry is a prototype whose
// createFromXML makes new actions.
class ActionRegistry {
public:
    ActionRegistry();
    ~ActionRegistry();

    // Adds the host's own actions (readCSV, writeCSV).
    void addHostActions();
    // Loads every plug-in library of the folder; returns one message per
    // library that could not be used.
    QStringList loadPlugins(const QString &folder);
    // Loads one plug-in library; an empty text on success, else why not.
    QString loadPlugin(const QString &path);
    void add(std::unique_ptr<ActionItem> prototype);

    const ActionItem *prototype(const QString &className) const;
    ActionItem *create(const QString &className, const XMLNode &node, GlobalParameters *globals) const;
    QStringList classNames() const;

private:
    std::map<QString, std::unique_ptr<ActionItem>> m_prototypes;
};
