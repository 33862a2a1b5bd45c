#pragma once

#include "zoom_plain_text_edit.h"

// A plain-text field that says when the user leaves it, and puts the cursor
// back where it was when the user returns.
class KPlainTextEdit : public ZoomPlainTextEdit {
    Q_OBJECT

public:
    explicit KPlainTextEdit(QWidget *parent = nullptr);

signals:
    // Each time the field loses the focus, changed or not.
    void editingFinished();

protected:
    void focusOutEvent(QFocusEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    int m_cursorPosition = 0;
};
