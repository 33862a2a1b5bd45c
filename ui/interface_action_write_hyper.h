/*
 * Declares the form that edits an ActionWriteHyper in place, with no copy of the parameters that
 * could be discarded. Qt calls the slots as widgets change, and the private helpers do the shared
 * storing and notifying.
 */
#pragma once

#include "tessaril/update_class_widget.h"

#include <QStringList>

class ActionWriteHyper;
class QPushButton;

namespace Ui {
class Interface_ActionWriteHyper;
}

// The parameter editor of WriteHyper: the file, table and schema, the
// create or update mode, the typed column lists and their formats, the row
// buffer and the column and row selections.
class Interface_ActionWriteHyper : public UpdateClassWidget {
    Q_OBJECT

public:
    Interface_ActionWriteHyper(QWidget *parent, ActionWriteHyper *action);
    ~Interface_ActionWriteHyper() override;

    // Stores the text fields as they stand, except a date format field that is read-only.
    void commitEdits() override;

private slots:
    // setupUi() connects these by name, as on_widget_signal. Renaming a slot or its widget still
    // compiles, but the connection is lost.
    void on_pbBrowse_clicked();
    void on_leFilename_textChanged(const QString &text);
    void on_leTableName_textChanged(const QString &text);
    void on_leSchema_textChanged(const QString &text);
    void on_rbNewHyper_clicked();
    void on_rbUpdateHyper_clicked();
    void on_pbDateColumn_clicked();
    void on_pbDateTimeColumn_clicked();
    void on_pbDateETColumn_clicked();
    void on_pbDateTimeETColumn_clicked();
    void on_cbDateFormat_currentIndexChanged(int index);
    void on_cbDateTimeFormat_currentIndexChanged(int index);
    void on_leDateFormat_textChanged(const QString &text);
    void on_leDateTimeFormat_textChanged(const QString &text);
    void on_pbSpatialColumn_clicked();
    void on_cbETUnitDate_currentIndexChanged(int index);
    void on_cbETUnitDateTime_currentIndexChanged(int index);
    void on_leRefTime_textChanged(const QString &text);
    void on_leRefDateTime_textChanged(const QString &text);
    void on_labelDownload_linkActivated(const QString &link);
    void on_sbRowBuffer_valueChanged(int value);
    void on_cbCheckNameCollision_clicked(bool checked);
    void on_cbCreateDir_clicked(bool checked);
    void on_cbEmptyTable_clicked(bool checked);
    void on_rbProcessAllColumns_clicked();
    void on_rbProcessSelectedColumns_clicked();
    void on_pbColumnSelectionList_clicked();
    void on_rbWriteAllRows_clicked();
    void on_rbWriteSelectedRows_clicked();
    void on_pbTestVar_clicked();
    void on_leEqualValue_textChanged(const QString &text);
    void on_pbDownload_clicked();

private:
    void modified();
    // stored must be a member of the action's parameters, since it is written in place.
    void storeText(QString &stored, const QString &text);
    void pickList(QPushButton *button, QStringList &stored);

    // Not owned and used without a null check, so it must be valid while the editor lives.
    ActionWriteHyper *m_action;
    // True while the editor writes to its own widgets; set it through FillingGuard, which restores
    // the earlier value.
    bool m_filling = false;
    // Owned; created in the constructor and deleted in the destructor.
    Ui::Interface_ActionWriteHyper *m_ui;
};
