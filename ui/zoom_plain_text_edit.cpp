#include "zoom_plain_text_edit.h"

#include <QWheelEvent>

ZoomPlainTextEdit::ZoomPlainTextEdit(QWidget *parent) : QPlainTextEdit(parent) {}

void ZoomPlainTextEdit::wheelEvent(QWheelEvent *event)
{
    if (event->modifiers() != Qt::ControlModifier) {
        QPlainTextEdit::wheelEvent(event);
        return;
    }
    // Only the document's font changes (the widget's own stays), and never
    // to 8 points or less.
    QFont font = document()->defaultFont();
    int size = std::max(font.pointSize(), 8);
    size += event->angleDelta().y() > 0 ? 2 : -2;
    if (size > 8) {
        font.setPointSize(size);
        document()->setDefaultFont(font);
    }
    event->accept();
}
