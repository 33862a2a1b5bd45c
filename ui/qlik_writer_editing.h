// The editing that the writeQVX and writeQVD editors share: the widgets of
// the options both writers have (QlikWriterOptions), each change stored
// and reported as it is made.
#pragma once

#include "qvx/qlik_writer_options.h"

#include <QString>
#include <QStringList>

class ActionItem;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

namespace editors {

// The file name of split files: an expression that puts the split value
// before the name's suffix. A name that is already an expression (it starts
// with ">") comes back unchanged. Graph variables written as %NAME% become
// variable terms; other text is quoted, quotes doubled.
QString advancedFileName(const QString &fileName, const QStringList &knownVariables);

// The widgets, found by name in both writers' forms.
struct QlikWriterWidgets {
    QLineEdit *fileName, *equalValue, *tableName, *dateTimeFormat, *dateFormat, *refDate, *refDateTime, *timeFormat,
        *qlikDateFormat, *qlikTimeFormat;
    QPushButton *browse, *columns, *testColumn, *dateTimeColumns, *dateColumns, *dateETColumns, *dateTimeETColumns,
        *timeColumns, *timeETColumns, *dualIntColumns, *dualDoubleColumns, *splitColumn, *download;
    QCheckBox *checkNameCollision, *createDir, *advancedNames;
    QRadioButton *allColumns, *selectedColumns, *allRows, *selectedRows, *oneFile, *splitOnValue;
    QComboBox *dateTimeFormatChoice, *dateFormatChoice, *dateUnit, *dateTimeUnit;
    QWidget *advancedNamesBox, *web;
};

template <class Form> QlikWriterWidgets qlikWriterWidgets(Form *ui)
{
    return {ui->leFilename,
            ui->leEqualValue,
            ui->leTableName,
            ui->leDateTimeFormat,
            ui->leDateFormat,
            ui->leRefDate,
            ui->leRefDateTime,
            ui->leTimeFormat,
            ui->leQlikDateFormat,
            ui->leQlikTimeFormat,
            ui->pbBrowse,
            ui->pbColumnSelectionList,
            ui->pbTestVar,
            ui->pbDateTimeColumn,
            ui->pbDateColumn,
            ui->pbDateETColumn,
            ui->pbDateTimeETColumn,
            ui->pbTimeColumn,
            ui->pbTimeETColumn,
            ui->pbDualIntString,
            ui->pbDualDoubleString,
            ui->pbSplitVariable,
            ui->pbDownload,
            ui->cbCheckNameCollision,
            ui->cbCreateDir,
            ui->cbAdvancedNames,
            ui->rbProcessAllColumns,
            ui->rbProcessSelectedColumns,
            ui->rbWriteAllRows,
            ui->rbWriteSelectedRows,
            ui->rbOneFile,
            ui->rbSplitOnVariable,
            ui->cbDateTimeFormat,
            ui->cbDateFormat,
            ui->cbETUnitDate,
            ui->cbETUnitDateTime,
            ui->widgetAN,
            ui->wWeb};
}

// Shows the options of its own in the widgets (showWriterOptions shows the
// common ones) and connects every widget to the option it edits. The
// widgets belong to editor; the connections end with it.
class QlikWriterEditing {
public:
    // browseCaption and browseFilter are the save dialog's.
    QlikWriterEditing(QWidget *editor, ActionItem *action, QlikWriterOptions &options, const QlikWriterWidgets &w,
                      bool &filling, const QString &browseCaption, const QString &browseFilter);

    // Stores the text fields as they stand: the field being edited when the
    // user saves has not yet said that it changed.
    void commitEdits();
    // Shows the file name again (the host may have changed it).
    void showFileName();

private:
    void connectWidgets();
    void modified();
    void storeText(QString &stored, const QString &text);
    void connectText(QLineEdit *field, QString &stored);
    void connectList(QPushButton *button, QStringList &stored);
    void connectFlag(QCheckBox *box, bool &stored);
    void connectChoice(QRadioButton *button, bool &stored, bool value);
    void connectDateFormat(QComboBox *choice, QLineEdit *field, int &code, QString &text);
    void connectUnit(QComboBox *choice, int &unit);
    void setFileName(const QString &text);
    void setSplit(int split);
    void setAdvancedNames(bool checked);

    QWidget *m_editor;
    ActionItem *m_action;
    QlikWriterOptions &m_options;
    QlikWriterWidgets m_w;
    bool &m_filling;
    QString m_caption;
    QString m_filter;
};

} // namespace editors
