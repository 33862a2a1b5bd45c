#pragma once

#include <QPlainTextEdit>

// A plain-text field whose text grows and shrinks with Ctrl and the wheel.
class ZoomPlainTextEdit : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit ZoomPlainTextEdit(QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};
