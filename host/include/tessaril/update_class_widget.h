#pragma once

#include <QWidget>

// Base of every action's parameter editor. An editor writes straight into
// its action; the host calls these operations around that.
class UpdateClassWidget : public QWidget {
    Q_OBJECT

public:
    explicit UpdateClassWidget(QWidget *parent = nullptr);
    ~UpdateClassWidget() override;

    // Writes what the widgets still hold (typed texts) into the action.
    virtual void commitEdits();
    // Shows the action's parameters again after the host changed them.
    virtual void refreshDisplayOfProperties();
    // The user switched between the simple and the expert mode.
    virtual void userModeChanged();
    // An editor's own notice that it changed the action: by default the
    // document becomes modified.
    virtual void propertiesChanged();
};
