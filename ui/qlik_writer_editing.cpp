/*
 * Connects the widgets shared by the Qlik writer editors to the options they edit. The constructor
 * shows the options that are specific to Qlik and then connects every widget through small
 * helpers, one for each kind of field. Handlers write straight into the option fields and call
 * modified(), and those for texts and indexes first check the filling flag. The file name has its
 * own path through setFileName, also used when advanced naming rewrites it as an expression built
 * by advancedFileName.
 */
#include "qlik_writer_editing.h"

#include "editor_support.h"

#include "tessaril/action_item.h"
#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"
#include "tessaril/main_ui.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>

namespace editors {

// Turns a plain file name into an expression that inserts SplitVal before the extension. With OUT
// known, "%OUT%/sales.qvd" is split at the dot into "%OUT%/sales" and ".qvd", and gives >
// OUT+"/sales"+SplitVal+".qvd".
QString advancedFileName(const QString &fileName, const QStringList &knownVariables)
{
    // A leading ">" marks a name that is already an expression; converting it again would quote
    // the whole expression as text.
    if (fileName.startsWith(QLatin1Char('>')))
        return fileName;
    qsizetype at = fileName.lastIndexOf(QLatin1Char('.'));
    const qsizetype slash = std::max(fileName.lastIndexOf(QLatin1Char('/')), fileName.lastIndexOf(QLatin1Char('\\')));
    // A dot before the last slash belongs to a folder, not to an extension: for "a.b/sales" the
    // split point moves to the end, and SplitVal follows the whole name.
    if (at < 0 || slash > at)
        at = fileName.size();

    // A text as terms of an expression: literals in quotes, and the graph's
    // variables by name, so that %OUT% still names the folder of OUT.
    static const QRegularExpression variable(QStringLiteral("%([A-Za-z_][A-Za-z0-9_]*)%"));
    auto terms = [&](const QString &text) {
        QStringList out;
        QString literal;
        qsizetype from = 0;
        auto flush = [&] {
            // Quotes inside a literal are doubled, so that they do not end it early. An empty
            // literal is dropped, which avoids needless "" terms next to variables.
            if (!literal.isEmpty())
                out << QLatin1Char('"') + QString(literal).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
                           QLatin1Char('"');
            literal.clear();
        };
        for (const QRegularExpressionMatch &m : variable.globalMatch(text)) {
            literal += text.mid(from, m.capturedStart() - from);
            // The pending literal is flushed before the variable is added, to keep the terms in
            // the order of the text. An unknown name stays in the literal with its percent signs.
            if (knownVariables.contains(m.captured(1))) {
                flush();
                out << m.captured(1);
            } else {
                literal += m.captured(0);
            }
            from = m.capturedEnd();
        }
        literal += text.mid(from);
        flush();
        // An empty part still yields a quoted empty string, so that each "+" around SplitVal has a
        // term on both sides.
        return out.isEmpty() ? QStringLiteral("\"\"") : out.join(QLatin1Char('+'));
    };
    return QStringLiteral("> ") + terms(fileName.left(at)) + QStringLiteral("+SplitVal+") + terms(fileName.mid(at));
}

// Fills only the Qlik widgets and the split choice; the common options are shown by the editors
// through showWriterOptions beforehand. Connecting comes last, so the values set here do not reach
// the handlers.
QlikWriterEditing::QlikWriterEditing(QWidget *editor, ActionItem *action, QlikWriterOptions &options,
                                     const QlikWriterWidgets &w, bool &filling, const QString &browseCaption,
                                     const QString &browseFilter)
    : m_editor(editor), m_action(action), m_options(options), m_w(w), m_filling(filling), m_caption(browseCaption),
      m_filter(browseFilter)
{
    FillingGuard guard(m_filling);
    const QlikWriterOptions &p = m_options;
    showColumns(m_w.timeColumns, p.timeCols);
    showColumns(m_w.timeETColumns, p.timeETCols);
    showColumns(m_w.dualIntColumns, p.dualIntStringCols);
    showColumns(m_w.dualDoubleColumns, p.dualDoubleStringCols);
    m_w.tableName->setText(p.tableName);
    m_w.timeFormat->setText(p.timeFormat);
    m_w.qlikDateFormat->setText(p.qlikDateFormat);
    m_w.qlikTimeFormat->setText(p.qlikTimeFormat);
    // A split code that is neither choice shows neither.
    if (p.split == 0)
        m_w.oneFile->setChecked(true);
    else if (p.split == 1)
        m_w.splitOnValue->setChecked(true);
    // The advanced naming box matters only when splitting on a value, so it follows the split code
    // here and in setSplit.
    m_w.advancedNamesBox->setVisible(p.split == 1);
    m_w.advancedNames->setChecked(p.advancedNaming);
    m_w.splitColumn->setText(p.splitVar);
    m_w.web->setVisible(MainUI::instance()->isWebOn());
    connectWidgets();
}

void QlikWriterEditing::modified()
{
    MainUI::instance()->documentWasModified();
}

void QlikWriterEditing::storeText(QString &stored, const QString &text)
{
    if (storeIfChanged(m_filling, stored, text))
        modified();
}

// The handler keeps a reference to the stored string, which must therefore live as long as the
// connection. With m_editor as context, Qt drops the connection when that widget is destroyed.
void QlikWriterEditing::connectText(QLineEdit *field, QString &stored)
{
    QObject::connect(field, &QLineEdit::textChanged, m_editor, [this, &stored](const QString &text) {
        storeText(stored, text);
    });
}

void QlikWriterEditing::connectList(QPushButton *button, QStringList &stored)
{
    QObject::connect(button, &QPushButton::clicked, m_editor, [this, button, &stored] {
        if (pickColumns(m_editor, m_action, button, stored))
            modified();
    });
}

// Uses clicked, which setChecked does not emit, so showing a value from code cannot mark the
// document and no filling check is needed.
void QlikWriterEditing::connectFlag(QCheckBox *box, bool &stored)
{
    QObject::connect(box, &QCheckBox::clicked, m_editor, [this, &stored](bool checked) {
        stored = checked;
        modified();
    });
}

// Two buttons share one flag, each with its own value: allColumns writes true into writeAllColumns
// and selectedColumns writes false.
void QlikWriterEditing::connectChoice(QRadioButton *button, bool &stored, bool value)
{
    QObject::connect(button, &QRadioButton::clicked, m_editor, [this, &stored, value] {
        stored = value;
        modified();
    });
}

// Links a format choice, its text field and their two stored values. The text connection at the
// end serves both typed text and the text that setDateFormatField puts in the field.
void QlikWriterEditing::connectDateFormat(QComboBox *choice, QLineEdit *field, int &code, QString &text)
{
    QObject::connect(choice, &QComboBox::currentIndexChanged, m_editor, [this, field, &code, &text](int index) {
        if (!storeIndex(m_filling, code, index))
            return;
        // Not under the guard: the format shown becomes the stored text.
        setDateFormatField(field, code, text);
        modified();
    });
    connectText(field, text);
}

void QlikWriterEditing::connectUnit(QComboBox *choice, int &unit)
{
    QObject::connect(choice, &QComboBox::currentIndexChanged, m_editor, [this, &unit](int index) {
        if (storeIndex(m_filling, unit, index))
            modified();
    });
}

void QlikWriterEditing::connectWidgets()
{
    QlikWriterOptions &p = m_options;
    WriterOptions &c = p.common;
    // The name and folder are read at the time of the click, so the dialog starts from the current
    // values. A chosen name is stored through the textChanged connection below.
    QObject::connect(m_w.browse, &QPushButton::clicked, m_editor, [this] {
        GlobalParameters *g = m_action->globals();
        const QString chosen = browseSave(m_editor, m_action, m_caption, m_filter, m_options.common.fileName,
                                          g ? g->dataDirWrite() : QString());
        if (!chosen.isEmpty())
            m_w.fileName->setText(chosen);
    });
    QObject::connect(m_w.fileName, &QLineEdit::textChanged, m_editor, [this](const QString &text) {
        setFileName(text);
    });
    connectFlag(m_w.checkNameCollision, c.checkNameCollision);
    connectFlag(m_w.createDir, c.createDir);
    connectChoice(m_w.allColumns, c.writeAllColumns, true);
    connectChoice(m_w.selectedColumns, c.writeAllColumns, false);
    connectChoice(m_w.allRows, c.writeAllRows, true);
    connectChoice(m_w.selectedRows, c.writeAllRows, false);
    connectList(m_w.columns, c.toWrite);
    QObject::connect(m_w.testColumn, &QPushButton::clicked, m_editor, [this] {
        if (pickColumn(m_editor, m_action, m_w.testColumn, m_options.common.testCol))
            modified();
    });
    connectText(m_w.equalValue, c.testValue);
    connectText(m_w.tableName, p.tableName);
    connectList(m_w.dateTimeColumns, c.dateTimeCols);
    connectDateFormat(m_w.dateTimeFormatChoice, m_w.dateTimeFormat, c.dtft, c.dateTimeFormat);
    connectList(m_w.dateColumns, c.dateCols);
    connectDateFormat(m_w.dateFormatChoice, m_w.dateFormat, c.dft, c.dateFormat);
    connectList(m_w.dateETColumns, c.dateETCols);
    connectUnit(m_w.dateUnit, c.elapsedDateUnit);
    connectText(m_w.refDate, c.refDate);
    connectList(m_w.dateTimeETColumns, c.dateTimeETCols);
    connectUnit(m_w.dateTimeUnit, c.elapsedDateTimeUnit);
    connectText(m_w.refDateTime, c.refDateTime);
    connectList(m_w.timeColumns, p.timeCols);
    connectText(m_w.timeFormat, p.timeFormat);
    connectList(m_w.timeETColumns, p.timeETCols);
    connectList(m_w.dualIntColumns, p.dualIntStringCols);
    connectList(m_w.dualDoubleColumns, p.dualDoubleStringCols);
    QObject::connect(m_w.splitColumn, &QPushButton::clicked, m_editor, [this] {
        // The picker works on a copy, so choosing the same column again leaves the option and the
        // document untouched.
        QString name = m_options.splitVar;
        if (pickColumn(m_editor, m_action, m_w.splitColumn, name) && name != m_options.splitVar) {
            m_options.splitVar = name;
            modified();
        }
    });
    QObject::connect(m_w.advancedNames, &QCheckBox::clicked, m_editor, [this](bool checked) {
        setAdvancedNames(checked);
    });
    QObject::connect(m_w.oneFile, &QRadioButton::clicked, m_editor, [this] { setSplit(0); });
    QObject::connect(m_w.splitOnValue, &QRadioButton::clicked, m_editor, [this] { setSplit(1); });
    QObject::connect(m_w.download, &QPushButton::clicked, m_editor, [this] {
        copyForWeb(m_action->expandFile(m_options.common.fileName));
    });
    connectText(m_w.qlikDateFormat, p.qlikDateFormat);
    connectText(m_w.qlikTimeFormat, p.qlikTimeFormat);
}

// Stores the text fields once more from what the widgets show. Each text is compared with its
// option first, so an unchanged field does not mark the document.
void QlikWriterEditing::commitEdits()
{
    QlikWriterOptions &p = m_options;
    WriterOptions &c = p.common;
    if (m_w.fileName->text() != c.fileName)
        setFileName(m_w.fileName->text());
    storeText(c.testValue, m_w.equalValue->text());
    storeText(p.tableName, m_w.tableName->text());
    // A read-only format field shows the system's format, not a text the
    // user typed: saving an untouched editor must not store it.
    if (!m_w.dateTimeFormat->isReadOnly())
        storeText(c.dateTimeFormat, m_w.dateTimeFormat->text());
    if (!m_w.dateFormat->isReadOnly())
        storeText(c.dateFormat, m_w.dateFormat->text());
    storeText(c.refDateTime, m_w.refDateTime->text());
    storeText(c.refDate, m_w.refDate->text());
    storeText(p.timeFormat, m_w.timeFormat->text());
    storeText(p.qlikDateFormat, m_w.qlikDateFormat->text());
    storeText(p.qlikTimeFormat, m_w.qlikTimeFormat->text());
}

void QlikWriterEditing::showFileName()
{
    // The guard makes setFileName return at once when setText raises textChanged, so a refresh is
    // not recorded as an edit.
    FillingGuard guard(m_filling);
    m_w.fileName->setText(m_options.common.fileName);
}

// Single entry for name changes, whether typed, browsed, committed or rewritten by
// setAdvancedNames. It also passes the text to the globals, if there are any, as the new write
// folder setting.
void QlikWriterEditing::setFileName(const QString &text)
{
    if (m_filling || text == m_options.common.fileName)
        return;
    if (GlobalParameters *g = m_action->globals())
        g->setDataDirWrite(text);
    m_options.common.fileName = text;
    modified();
}

void QlikWriterEditing::setSplit(int split)
{
    // Clicking the button that is already chosen emits clicked again and must not mark the
    // document.
    if (m_options.split == split)
        return;
    m_options.split = split;
    m_w.advancedNamesBox->setVisible(split == 1);
    modified();
}

// Rewrites the name on the change from off to on, so the old flag has to be tested before it is
// overwritten below. Switching off leaves the expression in the field; it is not turned back into
// a plain name.
void QlikWriterEditing::setAdvancedNames(bool checked)
{
    QlikWriterOptions &p = m_options;
    if (!p.advancedNaming && !p.common.fileName.startsWith(QLatin1Char('>'))) {
        GlobalParameters *g = m_action->globals();
        // Without globals no variable counts as known, so "%OUT%" would be kept as quoted text.
        const QStringList known = g ? g->variables().keys() : QStringList();
        // Setting the field also stores the expression, because textChanged leads to setFileName.
        m_w.fileName->setText(advancedFileName(p.common.fileName, known));
    }
    p.advancedNaming = checked;
    modified();
}

} // namespace editors
