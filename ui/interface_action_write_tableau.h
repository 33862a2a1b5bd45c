#pragma once

#include "tessaril/update_class_widget.h"

#include <QStringList>

class ActionWriteTableau;
class QButtonGroup;
class QPushButton;

namespace Ui {
class Interface_ActionWriteTableau;
}

// The parameter editor of writeTDE: the output format (Hyper or TDE, which
// also renames the file's suffix), the create or update mode, the typed
// column lists and their formats, and the column and row selections.
class Interface_ActionWriteTableau : public UpdateClassWidget {
    Q_OBJECT

public:
    Interface_ActionWriteTableau(QWidget *parent, ActionWriteTableau *action);
    ~Interface_ActionWriteTableau() override;

    void commitEdits() override;
    void refreshDisplayOfProperties() override;

private slots:
    void on_rbHyper_clicked();
    void on_rbTDE_clicked();
    void on_pbBrowse_clicked();
    void on_leFilename_textChanged(const QString &text);
    void on_rbNewTDE_clicked();
    void on_rbUpdateTDE_clicked();
    void on_cbCheckNameCollision_clicked(bool checked);
    void on_rbProcessAllColumns_clicked();
    void on_rbProcessSelectedColumns_clicked();
    void on_pbColumnSelectionList_clicked();
    void on_cbCreateDir_clicked(bool checked);
    void on_rbWriteAllRows_clicked();
    void on_rbWriteSelectedRows_clicked();
    void on_pbTestVar_clicked();
    void on_leEqualValue_textChanged(const QString &text);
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

private:
    void modified();
    void storeText(QString &stored, const QString &text);
    void pickList(QPushButton *button, QStringList &stored);
    void showFormat();
    // Says what the chosen mode and format leave out or cannot do.
    void showState();
    void switchEngine(int engine);
    void showDownloadLabel();

    // Not deleted here; it must outlive the editor, whose handlers use it without a null check.
    ActionWriteTableau *m_action;
    // Separate groups keep the format and mode choices independent.
    QButtonGroup *m_formatGroup;
    QButtonGroup *m_modeGroup;
    // True while code, not the user, fills the widgets. It needs its initial value before the
    // constructor body creates the first guard.
    bool m_filling = false;
    // Owned, and deleted in the destructor.
    Ui::Interface_ActionWriteTableau *m_ui;
};
