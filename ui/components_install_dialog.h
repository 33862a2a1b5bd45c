// The components installer as the editors show it: a progress dialog with
// a cancel button, and a message box for each report.
#pragma once

#include "components_installer.h"

class QWidget;

namespace editors {

// What the writeTDE editor's download link runs. True when it installed.
bool installExtractComponents(QWidget *editor);
bool installComponents(QWidget *editor, ComponentsInstaller::Kind kind);

} // namespace editors
