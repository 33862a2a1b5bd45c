#pragma once

#include "tessaril/one_row.h"
#include "tessaril/xml_node.h"

#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QTextStream>

class GlobalParameters;
class UpdateClassWidget;
class QWidget;
class Graph;

// Base of every action. The host calls init once, then the installed run
// routine until it returns true (finished or failed), then close.
class ActionItem {
public:
    using RunRoutine = bool (ActionItem::*)();

    ActionItem(const XMLNode &node, GlobalParameters *globals);

    // The virtual operations, in the order of the host's table.
    virtual const char *getClassName() const = 0;                   // 0
    virtual UpdateClassWidget *createEditor(QWidget *parent);       // 1
    virtual QPixmap getIcon(int size);                              // 2
    virtual void addPinIn();                                        // 3
    virtual void addPinOut();                                       // 4
    virtual void removePinIn();                                     // 5
    virtual void removePinOut();                                    // 6
    virtual QString getDescription() const = 0;                     // 7
    virtual void showHelp() {}                                      // 8
    virtual QStringList getFileTypes() const;                       // 9
    virtual QStringList getTags() const;                            // 10
    virtual QStringList getKeywords() const { return {}; }          // 11
    virtual QStringList getAlternativeNames() const;                // 12
    virtual ActionItem *clone();                                    // 13
    virtual void saveParameters(QTextStream &out) = 0;              // 14
    virtual bool init();                                            // 15
    virtual bool close();                                           // 16
    virtual void setRunRoutine() = 0;                               // 17
    virtual void wakeAll() {}                                       // 18
    virtual double computeCompletion() { return -1; }               // 19
    virtual bool completionIn2Pass() { return false; }              // 20
    virtual bool canRunInParallel() { return false; }               // 21
    virtual bool fullTableRequiredToComputeMetas() { return false; } // 22
    virtual QString getHDFile() { return QString(); }               // 23
    virtual qint64 getHDTime() { return 0; }                        // 24
    virtual void clearHDFile() {}                                   // 25
    virtual ~ActionItem();                                          // 26
    virtual ActionItem *createFromXML(const XMLNode &node, GlobalParameters *globals) = 0; // 27

    bool runRoutine() { return (this->*m_runRoutine)(); }

    // Rows. A row returned by getNextRowFromInPin stays valid until the next
    // call for the same pin; none at the end of that input.
    OneRow *getNextRowFromInPin(int pin);
    // The columns that the action feeding this pin declared on its output
    // row, for an input that ended without any row (an empty table). Null
    // when it declared none, when rows came, or when the run failed. Asked
    // once getNextRowFromInPin has returned null for the pin.
    const OneRow *getColumnsOfInPin(int pin);
    OneRow *getOutputRowForOutputPin(int pin);
    // A writer tells the host how many values it wrote as missing because
    // they did not read as their column's type (for the run's summary).
    void countMissingValues(qint64 count);
    void setRowReadyForOutput(int pin);

    // Host variables (%NAME%), expressions (">"-texts) and relative names.
    QString expandString(const QString &text) const;
    QString expandFile(const QString &name) const;
    QString expandOutputFile(const QString &name, const QString &splitValue) const;

    // Writes the start of the action's element: "<name id='..' version='..'".
    void saveAI(QTextStream &out, const char *elementName, double version);

    GlobalParameters *globals() const { return m_globals; }
    int id() const { return m_id; }
    void setId(int id) { m_id = id; }
    int numberOfInputPins() const { return m_nbInputPins; }
    // 1 source, 2 writer, 3 legacy writer, 0 anything else.
    int family() const { return m_family; }
    int numberOfOutputPins() const { return m_nbOutputPins; }

    bool m_errorFlag = false;
    bool m_warningFlag = false;

protected:
    template <class T>
    void installRunRoutine(bool (T::*routine)())
    {
        m_runRoutine = static_cast<RunRoutine>(routine);
    }

    // The three numeric fields every action sets in its constructor: its
    // family (1 source, 2 writer, 3 legacy writer), its number of input pins
    // and its display group.
    int m_family = 0;
    int m_nbInputPins = 0;
    int m_displayGroup = 0;
    int m_nbOutputPins = 1;

    GlobalParameters *m_globals;

private:
    friend class Graph;
    QString expandWith(const QString &text, const QString *splitValue) const;
    QString resolvePath(const QString &name) const;

    RunRoutine m_runRoutine = nullptr;
    int m_id = 0;
    Graph *m_graph = nullptr;
    void *m_hostNode = nullptr; // the graph's bookkeeping for this action
    std::vector<OneRow> m_outRows;
};
