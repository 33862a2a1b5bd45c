#pragma once

#include "tessaril/update_class_widget.h"

#include <memory>

class ActionWriteQVX;

namespace Ui {
class interface_actionWriteCSVClass;
}

namespace editors {
class QlikWriterEditing;
}

// The parameter editor of writeQVX: the options it shares with writeQVD
// (editors::QlikWriterEditing), and the blocks and empty files of its own.
class interface_actionWriteQVX : public UpdateClassWidget {
    Q_OBJECT

public:
    interface_actionWriteQVX(QWidget *parent, ActionWriteQVX *action);
    ~interface_actionWriteQVX() override;

    void commitEdits() override;
    void refreshDisplayOfProperties() override;

private slots:
    void on_sbBlockSize_valueChanged(int value);
    void on_cbUseBlock_clicked(bool checked);
    void on_cbEmpty_clicked(bool checked);
    void on_cbEmptyTable_clicked(bool checked);

private:
    void modified();

    ActionWriteQVX *m_action;
    bool m_filling = false;
    Ui::interface_actionWriteCSVClass *m_ui;
    std::unique_ptr<editors::QlikWriterEditing> m_editing;
};
