#pragma once

#include <QWidget>

// Base of every action's parameter editor.
class UpdateClassWidget : public QWidget {
public:
    explicit UpdateClassWidget(QWidget *parent = nullptr) : QWidget(parent) {}
    ~UpdateClassWidget() override = default;

    // Writes pending edits into the action.
    virtual void commitEdits() {}
    virtual void refreshDisplayOfProperties() {}
    virtual void userModeChanged() {}
    // Called by editors after they changed the action.
    virtual void propertiesChanged() {}
};
