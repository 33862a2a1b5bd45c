#pragma once

#include "tessaril/update_class_widget.h"

#include <memory>

class ActionWriteQVD;

namespace Ui {
class Interface_ActionWriteQVDClass;
}

namespace editors {
class QlikWriterEditing;
}

// The parameter editor of writeQVD: the file and table, the typed column
// lists and their formats, the display formats inside Qlik and the column
// and row selections, all of them options it shares with writeQVX.
class Interface_ActionWriteQVD : public UpdateClassWidget {
    Q_OBJECT

public:
    Interface_ActionWriteQVD(QWidget *parent, ActionWriteQVD *action);
    ~Interface_ActionWriteQVD() override;

    void commitEdits() override;
    void refreshDisplayOfProperties() override;

private:
    ActionWriteQVD *m_action;
    bool m_filling = false;
    Ui::Interface_ActionWriteQVDClass *m_ui;
    std::unique_ptr<editors::QlikWriterEditing> m_editing;
};
