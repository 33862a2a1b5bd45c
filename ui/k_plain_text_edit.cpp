/*
 * Saves the cursor position on focus loss and restores it, limited to the current text, when focus
 * returns.
 */
#include "k_plain_text_edit.h"

#include <QTextBlock>
#include <QTextCursor>

KPlainTextEdit::KPlainTextEdit(QWidget *parent) : ZoomPlainTextEdit(parent) {}

void KPlainTextEdit::focusOutEvent(QFocusEvent *event)
{
    m_cursorPosition = textCursor().position();
    emit editingFinished();
    ZoomPlainTextEdit::focusOutEvent(event);
}

void KPlainTextEdit::focusInEvent(QFocusEvent *event)
{
    // The text may have been set from outside meanwhile.
    QTextCursor cursor = textCursor();
    // characterCount() includes the final paragraph separator: "abc" gives 4, so last is 3.
    const int last = document()->characterCount() - 1;
    cursor.setPosition(std::clamp(m_cursorPosition, 0, std::max(last, 0)));
    setTextCursor(cursor);
    ZoomPlainTextEdit::focusInEvent(event);
}
