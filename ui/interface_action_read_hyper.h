#pragma once

#include "tessaril/update_class_widget.h"

class ActionReadHyper;
class QComboBox;

namespace Ui {
class Interface_ActionReadHyper;
}

// The parameter editor of ReadHyper: the file, its schema and table (listed
// from the file when the user opens a list), a row limit, milliseconds and
// the free SQL query.
class Interface_ActionReadHyper : public UpdateClassWidget {
    Q_OBJECT

public:
    Interface_ActionReadHyper(QWidget *parent, ActionReadHyper *action);
    ~Interface_ActionReadHyper() override;

    void commitEdits() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void on_pbBrowse_clicked();
    void on_leFilename_textChanged(const QString &text);
    // Only a user's choice: refilling the lists stores nothing.
    void on_cbSchemas_textActivated(const QString &text);
    void on_cbTables_textActivated(const QString &text);
    void on_sbLimit_valueChanged(int value);
    void on_labelDownload_linkActivated(const QString &link);
    void on_cbExtractMillis_clicked(bool checked);
    void on_cbIsoDates_clicked(bool checked);

private:
    // Connected by hand to the query field's editingFinished(): its name
    // names no widget, so it is not a slot for connecting by name.
    void on_queryEditingFinished();

    // The names of the stored file (schemas, or the tables of the stored
    // schema), read by an engine of the editor's own.
    QStringList listNames(bool schemas);
    // The list's items, with the stored name chosen, or shown when the file
    // does not list it.
    void fill(QComboBox *combo, const QStringList &names, const QString &stored);

    ActionReadHyper *m_action;
    bool m_filling = false;
    Ui::Interface_ActionReadHyper *m_ui;
};
