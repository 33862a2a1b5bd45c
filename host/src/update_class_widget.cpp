/*
 * Gives editor widgets do-nothing defaults for their hooks; only a change of properties has an
 * effect, by passing the widget to MainUI.
 */
#include "tessaril/update_class_widget.h"

#include "tessaril/main_ui.h"

UpdateClassWidget::UpdateClassWidget(QWidget *parent) : QWidget(parent) {}

UpdateClassWidget::~UpdateClassWidget() = default;

void UpdateClassWidget::commitEdits() {}

void UpdateClassWidget::refreshDisplayOfProperties() {}

void UpdateClassWidget::userModeChanged() {}

void UpdateClassWidget::propertiesChanged()
{
    MainUI::instance()->propertiesChanged(this);
}
