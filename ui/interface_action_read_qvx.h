#pragma once

#include "tessaril/update_class_widget.h"

class ActionReadQVX;

namespace Ui {
class Interface_ActionReadQVX;
}

// The parameter editor of readQVX: the file to read, the input buffer, how
// duals and dates are read, and whether, when and with which program a QVD
// file is converted first.
class Interface_ActionReadQVX : public UpdateClassWidget {
    Q_OBJECT

public:
    Interface_ActionReadQVX(QWidget *parent, ActionReadQVX *action);
    ~Interface_ActionReadQVX() override;

    void commitEdits() override;

    // The user setting that holds the converter's path.
    static QString converterSetting();
    static void setConverterSetting(const QString &path);

private slots:
    void on_leFilename_returnPressed();
    void on_leFilename_editingFinished();
    void on_pbBrowse_clicked();
    void on_sbBufferSize_editingFinished();
    void on_leConvertor_editingFinished();
    void on_pbBrowseConvertor_clicked();
    void on_cmbConvertion_currentIndexChanged(int index);
    void on_cmbDuals_currentIndexChanged(int index);
    void on_cbIsoDates_clicked(bool checked);
    void on_labelDownload_linkActivated(const QString &link);

private:
    void fileNameEdited();

    ActionReadQVX *m_action;
    bool m_filling = false;
    Ui::Interface_ActionReadQVX *m_ui;
};
