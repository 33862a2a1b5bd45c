#pragma once

#include "tessaril/update_class_widget.h"

class ActionWriteQVD;
class QLineEdit;
class QPushButton;
#include <QStringList>

namespace Ui {
class Interface_ActionWriteQVDClass;
}

// The parameter editor of writeQVD: the file and table, the typed column
// lists and their formats, the display formats inside Qlik and the column
// and row selections.
class Interface_ActionWriteQVD : public UpdateClassWidget {
    Q_OBJECT

public:
    Interface_ActionWriteQVD(QWidget *parent, ActionWriteQVD *action);
    ~Interface_ActionWriteQVD() override;

    void commitEdits() override;
    void refreshDisplayOfProperties() override;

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

    ActionWriteQVD *m_action;
    bool m_filling = false;
    Ui::Interface_ActionWriteQVDClass *m_ui;
};
