#pragma once

#include "tessaril/update_class_widget.h"

class ActionReadQVD;

namespace Ui {
class Interface_ActionReadQVD;
}

// The parameter editor of readQVD: the file to read, the columns read, how
// numbers that carry a text of their own and dates are read, and a row
// limit.
class Interface_ActionReadQVD : public UpdateClassWidget {
    Q_OBJECT

public:
    Interface_ActionReadQVD(QWidget *parent, ActionReadQVD *action);
    ~Interface_ActionReadQVD() override;

    void commitEdits() override;

private slots:
    void on_leFilename_editingFinished();
    void on_pbBrowse_clicked();
    void on_cbKeepDuals_clicked(bool checked);
    void on_cmbDuals_currentIndexChanged(int index);
    void on_cbIsoDates_clicked(bool checked);
    void on_sbLimit_editingFinished();
    void on_teColumns_textChanged();

private:
    void modified();

    ActionReadQVD *m_action;
    bool m_filling = false;
    Ui::Interface_ActionReadQVD *m_ui;
};
