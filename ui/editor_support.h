// What the parameter editors share: the filling guard, the change rules of
// each kind of widget, the column pickers, the date-format and elapsed-unit
// combos, the file dialogs and the download label.
#pragma once

#include "plugin/writer_options.h"

#include <QLineEdit>
#include <QString>
#include <QStringList>

class ActionItem;
class QComboBox;
class QPushButton;
class QWidget;

namespace editors {

// Set while an editor writes into its own widgets, so that the change
// handlers that this reaches store nothing.
class FillingGuard {
public:
    explicit FillingGuard(bool &filling) : m_filling(filling), m_was(filling) { m_filling = true; }
    ~FillingGuard() { m_filling = m_was; }
    FillingGuard(const FillingGuard &) = delete;
    FillingGuard &operator=(const FillingGuard &) = delete;

private:
    bool &m_filling;
    bool m_was;
};

// The change rules. Each returns true when it stored the new value, and the
// handler then tells the host.
//
// Text fields and spin boxes: nothing while filling or when the value is
// the stored one.
template <class T> bool storeIfChanged(bool filling, T &stored, const T &value)
{
    if (filling || stored == value)
        return false;
    stored = value;
    return true;
}
// Combo boxes: as above, and a negative index (an emptied combo) is no
// choice.
bool storeIndex(bool filling, int &stored, int index);

// Column pickers through the host's chooser (MainUI::selectColumn, input
// pin 0). When the user confirms, the new choice is stored and shown on the
// button, and the result is true; otherwise nothing changes.
bool pickColumns(QWidget *editor, ActionItem *action, QPushButton *button, QStringList &stored);
bool pickColumn(QWidget *editor, ActionItem *action, QPushButton *button, QString &stored);
// The text of a list button.
void showColumns(QPushButton *button, const QStringList &names);

// The seven entries of a date-format combo, whose index is the format
// code, and the five elapsed-time units.
void fillDateFormatCombo(QComboBox *combo);
void fillElapsedUnitCombo(QComboBox *combo);
// The four ways the Qlik readers read a dual, whose index is the duals key.
void fillDualsCombo(QComboBox *combo);
// The format that a date-format code stands for, as the writers read it:
// the custom text for 0, the system locale's formats for 1 to 6.
QString dateFormatForCode(int code, const QString &customText);
// Code 0: the custom text, editable; 1 to 6: the system format, read-only;
// other codes leave the field alone.
void setDateFormatField(QLineEdit *field, int code, const QString &customText);

// Shows the options every writer shares in the widgets of those names, which
// the WriteHyper and writeQVX forms both have; the reference date's field
// is passed apart, as its name differs between them.
template <class Form> void showWriterOptions(Form *ui, QLineEdit *refDateField, const WriterOptions &c)
{
    ui->leFilename->setText(c.fileName);
    ui->cbCheckNameCollision->setChecked(c.checkNameCollision);
    ui->cbCreateDir->setChecked(c.createDir);
    (c.writeAllColumns ? ui->rbProcessAllColumns : ui->rbProcessSelectedColumns)->setChecked(true);
    showColumns(ui->pbColumnSelectionList, c.toWrite);
    showColumns(ui->pbDateColumn, c.dateCols);
    showColumns(ui->pbDateTimeColumn, c.dateTimeCols);
    showColumns(ui->pbDateETColumn, c.dateETCols);
    showColumns(ui->pbDateTimeETColumn, c.dateTimeETCols);
    (c.writeAllRows ? ui->rbWriteAllRows : ui->rbWriteSelectedRows)->setChecked(true);
    ui->pbTestVar->setText(c.testCol);
    ui->leEqualValue->setText(c.testValue);
    ui->cbDateFormat->setCurrentIndex(c.dft);
    ui->cbDateTimeFormat->setCurrentIndex(c.dtft);
    ui->cbETUnitDate->setCurrentIndex(c.elapsedDateUnit);
    ui->cbETUnitDateTime->setCurrentIndex(c.elapsedDateTimeUnit);
    refDateField->setText(c.refDate);
    ui->leRefDateTime->setText(c.refDateTime);
    setDateFormatField(ui->leDateFormat, c.dft, c.dateFormat);
    setDateFormatField(ui->leDateTimeFormat, c.dtft, c.dateTimeFormat);
}

// File dialogs. The start is the stored name expanded, else the fallback
// folder; a chosen file comes back shortened as the graph saves names
// (relative to the graph's folder), an empty text when cancelled.
QString browseOpen(QWidget *editor, ActionItem *action, const QString &caption, const QString &filter,
                   const QString &storedName, const QString &fallback);
QString browseSave(QWidget *editor, ActionItem *action, const QString &caption, const QString &filter,
                   const QString &storedName, const QString &fallback);

// The download label of the Tableau editors: the rich text and whether the
// components it installs are there.
QString downloadLabelText(bool installed, const QString &actionName);
bool hyperComponentsInstalled();
// The folder of the Hyper components, beside the host's program folder.
QString hyperComponentsFolder();
// What the download label's link runs for the Hyper components.
void installHyperComponents(QWidget *editor);
// The maker's download server (a user setting), without a trailing '/'.
QString downloadServer();

} // namespace editors
