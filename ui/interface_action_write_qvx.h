#pragma once

#include "tessaril/update_class_widget.h"

class ActionWriteQVX;
class QLineEdit;
class QPushButton;
#include <QStringList>

namespace Ui {
class interface_actionWriteCSVClass;
}

// The parameter editor of writeQVX: the file and table, the typed column
// lists and their formats, blocks, splitting and the column and row
// selections.
class interface_actionWriteQVX : public UpdateClassWidget {
    Q_OBJECT

public:
    interface_actionWriteQVX(QWidget *parent, ActionWriteQVX *action);
    ~interface_actionWriteQVX() override;

    void commitEdits() override;
    void refreshDisplayOfProperties() override;

    // The file name of the split files: an expression that puts the split
    // value before the name's suffix. A name that is already an expression
    // (it starts with ">") comes back unchanged. Graph variables written as
    // %NAME% become variable terms; other text is quoted, quotes doubled.
    static QString advancedFileName(const QString &fileName, const QStringList &knownVariables);

private slots:
    void on_pbBrowse_clicked();
    void on_leFilename_textChanged(const QString &text);
    void on_cbCheckNameCollision_clicked(bool checked);
    void on_rbProcessAllColumns_clicked();
    void on_rbProcessSelectedColumns_clicked();
    void on_pbColumnSelectionList_clicked();
    void on_cbCreateDir_clicked(bool checked);
    void on_rbWriteAllRows_clicked();
    void on_rbWriteSelectedRows_clicked();
    void on_pbTestVar_clicked();
    void on_leEqualValue_textChanged(const QString &text);
    void on_leTableName_textChanged(const QString &text);
    void on_sbBlockSize_valueChanged(int value);
    void on_cbUseBlock_clicked(bool checked);
    void on_cbEmpty_clicked(bool checked);
    void on_cbEmptyTable_clicked(bool checked);
    void on_pbDateTimeColumn_clicked();
    void on_cbDateTimeFormat_currentIndexChanged(int index);
    void on_leDateTimeFormat_textChanged(const QString &text);
    void on_pbDateColumn_clicked();
    void on_cbDateFormat_currentIndexChanged(int index);
    void on_leDateFormat_textChanged(const QString &text);
    void on_pbDateETColumn_clicked();
    void on_cbETUnitDate_currentIndexChanged(int index);
    void on_leRefDate_textChanged(const QString &text);
    void on_pbDateTimeETColumn_clicked();
    void on_cbETUnitDateTime_currentIndexChanged(int index);
    void on_leRefDateTime_textChanged(const QString &text);
    void on_pbTimeColumn_clicked();
    void on_leTimeFormat_textChanged(const QString &text);
    void on_pbTimeETColumn_clicked();
    void on_pbDualIntString_clicked();
    void on_pbDualDoubleString_clicked();
    void on_pbSplitVariable_clicked();
    void on_cbAdvancedNames_clicked(bool checked);
    void on_rbOneFile_clicked();
    void on_rbSplitOnVariable_clicked();
    void on_pbDownload_clicked();
    void on_leQlikDateFormat_textChanged(const QString &text);
    void on_leQlikTimeFormat_textChanged(const QString &text);

private:
    void modified();
    void storeText(QString &stored, const QString &text);
    void pickList(QPushButton *button, QStringList &stored);
    void setSplit(int split);

    ActionWriteQVX *m_action;
    bool m_filling = false;
    Ui::interface_actionWriteCSVClass *m_ui;
};
