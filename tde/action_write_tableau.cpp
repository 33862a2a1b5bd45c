/*
 * Writes the selected input rows into the table "Extract" of a Tableau extract file, through the
 * engine library that params.engine picks, and passes its input on to output pin 0. init loads the
 * libraries and starts the engine; run filters the rows; firstRow puts off the work on file, table
 * and setters until a row to be written arrives. From then on writeRow fills one API row through a
 * setter per column and inserts it. close releases the handles, then keeps or drops the file. In
 * init, run and their helpers, true stops the run and false carries on.
 */
#include "action_write_tableau.h"

#include "plugin/action_support.h"
#include "plugin/load_locks.h"
#include "plugin/param_xml.h"
#include "plugin/row_cells.h"

#include "plugin/editor_factory.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"
#include "tessaril/main_ui.h"
#include "tessaril/one_row.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

namespace {
plugin::IconCache icon;
}

ActionWriteTableau::ActionWriteTableau(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 3;
    m_nbInputPins = 1;
    m_displayGroup = 2;
    params.common.load(node, "elapsedTimeUnit", 2);
    // Documents older than 1.7 were written when the TDE engine was the
    // only one; newer ones default to Hyper.
    const int engineDefault = !globals || globals->documentVersion() >= 1.7 ? 1 : 0;
    // The default counts where the node has no engine value: a document of version 1.6 then gets
    // 0, the TDE engine, while version 1.7, or a null globals pointer, gets 1, the Hyper engine.
    params.engine = params::integer(node, "engine", engineDefault);
    params.mode = params::integer(node, "mode", 0);
    params.spatialCols = params::list(node, "Spatial");
}

ActionWriteTableau::~ActionWriteTableau() = default;

ActionItem *ActionWriteTableau::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionWriteTableau(node, globals);
}

UpdateClassWidget *ActionWriteTableau::createEditor(QWidget *parent)
{
    return plugin::EditorFactory::create(this, parent);
}

QPixmap ActionWriteTableau::getIcon(int size)
{
    // A static inside the function is built at the first call. At file level it would be built
    // before the QGuiApplication that QPixmap needs.
    static const QPixmap source(QStringLiteral(":/TessarilTableau/tableauWrite.png"));
    return resizeIcon(size, source, icon.pixmap);
}

QString ActionWriteTableau::getDescription() const
{
    return QStringLiteral("(deprecated) Write a Hyper or TDE file for exportation to Tableau");
}

void ActionWriteTableau::showHelp()
{
    openHelp(QStringLiteral("5_26_4_create_old_tableau_hyper"), QString());
}

QStringList ActionWriteTableau::getKeywords() const
{
    static const QStringList words{QStringLiteral("out"),    QStringLiteral("write"),   QStringLiteral("hyper"),
                                   QStringLiteral("tde"),    QStringLiteral("tableau"), QStringLiteral("save"),
                                   QStringLiteral("output"), QStringLiteral("export"),  QStringLiteral("file")};
    return words;
}

// What is put before the '>' becomes attributes of the writeTDE tag. The constructor reads the
// same keys, such as engine and mode, so a key renamed here must be renamed there.
void ActionWriteTableau::saveParameters(QTextStream &out)
{
    WriterOptions &c = params.common;
    saveAI(out, "writeTDE", 2.08);
    params::putIfNot(out, "engine", params.engine, 1);
    params::putIfNot(out, "mode", params.mode, 0);
    c.saveSelection(out);
    params::putIfNot(out, "refDate", c.refDate);
    params::putIfNot(out, "refDateTime", c.refDateTime);
    params::putIfNot(out, "dft", c.dft, 0);
    params::putIfNot(out, "dtft", c.dtft, 0);
    params::putIfNot(out, "elapsedTimeUnit", c.elapsedDateUnit, 2);
    params::putIfNot(out, "elapsedDateTimeUnit", c.elapsedDateTimeUnit, 2);
    if (m_globals)
        c.fileName = m_globals->contractFile(c.fileName);
    params::put(out, "filename", c.fileName);
    out << '>';
    c.saveTableauLists(out, params.spatialCols);
    out << "</writeTDE>\n";
}

void ActionWriteTableau::setRunRoutine()
{
    installRunRoutine(&ActionWriteTableau::run);
}

bool ActionWriteTableau::fail(const QString &message)
{
    return plugin::failAction(this, message);
}

bool ActionWriteTableau::init()
{
    plugin::warnAction(this, QStringLiteral("The writeTDE action is deprecated: Use the WriteHyper action instead."));
    ActionItem::init();
    installRunRoutine(&ActionWriteTableau::run);
    // -1 means that the test column has not been looked up; firstRow does that once it has a row
    // whose columns it can search. With writeAllRows it stays -1 and no row is filtered.
    m_testIndex = -1;
    m_firstRow = true;
    m_columnMap.clear();
    // With output switched off the run still passes rows on, but no library is loaded here, and
    // run returns before it reaches code that uses m_api.
    if (m_globals && m_globals->noOutput())
        return false;
    if (params.common.fileName.isEmpty())
        return fail(QStringLiteral("No filename?"));
    {
        QMutexLocker lock(&extractLoadLock());
        TableauExtractApi::tde().load(QStringLiteral("/../Tableau/tde"), QStringLiteral("libTableauExtract.so"));
        TableauExtractApi::hyper().load(QStringLiteral("/../Tableau/hyper"),
                                        QStringLiteral("libTableauHyperExtract.so"));
    }
    // Both engines have to be present, even though the run uses just the one that params.engine
    // selects.
    if (!TableauExtractApi::tde().isLoaded() || !TableauExtractApi::hyper().isLoaded())
        return fail(QStringLiteral("ERROR: Cannot load/find Tableau engine DLL's.\nI am searching for '") +
                    TableauExtractApi::folderPath(QStringLiteral("/../Tableau/tde/libTableauCommon.so")) +
                    QStringLiteral("'\n...and for: '") +
                    TableauExtractApi::folderPath(QStringLiteral("/../Tableau/hyper/libTableauCommon.so")) +
                    QStringLiteral("'\nPlease install (or update) Additional Components to create Tableau Hyper/TDE "
                                   "files first."));
    m_api = params.engine == 1 ? &TableauExtractApi::hyper() : &TableauExtractApi::tde();
    // On failure m_api goes back to null so that close skips the engine calls. m_initialized is
    // set after a success and tells close that a cleanup call is due.
    if (m_api->TabExtractAPIInitialize() != m_api->TAB_RESULT_Success) {
        m_api = nullptr;
        return fail(QStringLiteral("ERROR Cannot initialize Tableau engine"));
    }
    m_initialized = true;
    m_extract = m_definition = m_table = m_row = nullptr;
    m_staging.reset();
    m_capacity = 0;
    return false;
}

// Handles one input row per call. A null row marks the end of the input: close finishes the file
// and true ends the run. If no row passed the filters by then, firstRow has created nothing and an
// existing target is left as it was.
bool ActionWriteTableau::run()
{
    OneRow *row = getNextRowFromInPin(0);
    if (!row) {
        close();
        return true;
    }
    // The row goes downstream before the filters, so rows that are not written to the file are
    // still passed on.
    getOutputRowForOutputPin(0)->copyFrom(*row);
    setRowReadyForOutput(0);
    if (m_globals && m_globals->noOutput())
        return false;
    // Takes effect once firstRow has found the test column; until then the index is -1 and
    // firstRow makes the same comparison itself.
    if (m_testIndex >= 0 && row->col(m_testIndex) != params.common.testValue)
        return false;
    // A row without columns must not reach firstRow, which takes the columns of a new table from
    // the row it is given.
    if (row->nCol() == 0)
        return false;
    if (m_firstRow) {
        if (firstRow(row))
            return true;
        if (m_firstRow)
            return false; // not a row to write: the first-row work waits for one
    }
    return writeRow(*row);
}

// The file, the table and the setters, at the first row that is written.
// Every check runs before the file is deleted or created.
bool ActionWriteTableau::firstRow(OneRow *row)
{
    WriterOptions &c = params.common;
    m_file = expandFile(c.fileName);
    if (!c.writeAllRows && m_testIndex == -1) {
        m_testIndex = row->getIndexOfColumn(c.testCol);
        if (m_testIndex < 0)
            return fail(QStringLiteral("ERROR writing to Tableau file '") + m_file +
                        QStringLiteral("': cannot find column '") + c.testCol + QStringLiteral("' to test"));
    }
    // Example: the first three rows hold a, b and b in the test column and testValue is b. Row one
    // sets m_testIndex and stops here with m_firstRow still true; run lets row two through, and
    // this time the file is made; row three goes straight to writeRow.
    if (m_testIndex >= 0 && row->col(m_testIndex) != c.testValue)
        return false; // the first-row work is done again at the next row
    // Cleared before the checks that follow: a failure among them returns true, which ends the
    // run, so this work is not tried again at the next row.
    m_firstRow = false;
    m_outOfMemory = false;
    // toTableauText needs this buffer for the path, the table name and the column names. It is one
    // buffer, so each converted text is handed to the engine before the next one is made.
    if (!inputArea(1024))
        return fail(QStringLiteral("ERROR Cannot allocate the text buffer of writeTDE"));
    // The Hyper engine writes Hyper files only; a .tde file is the TDE
    // engine's, which is not in this build.
    if (params.engine == 1 && m_file.endsWith(QLatin1String(".tde"), Qt::CaseInsensitive))
        return fail(QStringLiteral("ERROR Cannot create Tableau file '") + m_file +
                    QStringLiteral("' in Tableau engine"));

    const bool update = params.mode == 1;
    // Noted before the engine creates the file, since the answer changes then. Update mode has
    // three cases: no file, planned just below; a file without the table, planned after the engine
    // has opened it; a file with the table, where openForUpdate takes the columns from the file.
    const bool existed = QFileInfo::exists(m_file);
    // Without a file there is no table to add to: the table is made, and
    // its checks run before the file is.
    if (!update || !existed) {
        if (planCreate(*row))
            return true;
    }
    if (c.createDir)
        QDir().mkpath(QFileInfo(m_file).path());
    // The Hyper engine builds the file beside the target, which it replaces
    // only when the run has succeeded.
    QString built = m_file;
    if (params.engine == 1) {
        QString error;
        if (!m_output.begin(m_file, update, QStringLiteral("ERROR writing to Tableau file"), &error))
            return fail(error);
        built = m_output.temporary();
    } else if (!update && existed && !QFile::remove(m_file)) {
        return fail(QStringLiteral("ERROR Cannot create Tableau file '") + m_file +
                    QStringLiteral("' in Tableau engine"));
    }
    // TabExtractCreate also opens a file that is already there, which is how update mode gets at
    // its table. For the TDE engine in replace mode the old file therefore had to be removed
    // above, or its table would still be in it.
    const char16_t *path = toTableauText(QDir::toNativeSeparators(built));
    if (!path || m_api->TabExtractCreate(&m_extract, path) != m_api->TAB_RESULT_Success) {
        // Null keeps close from closing a handle that was not created. The other handles are
        // treated in the same way when their call fails.
        m_extract = nullptr;
        return fail(QStringLiteral("ERROR Cannot create Tableau file '") + m_file +
                    QStringLiteral("' in Tableau engine"));
    }
    bool create = !update;
    if (update) {
        int hasTable = 0;
        const char16_t *name = toTableauText(QStringLiteral("Extract"));
        if (!name || m_api->TabExtractHasTable(m_extract, name, &hasTable) != m_api->TAB_RESULT_Success)
            return fail(QStringLiteral("ERROR Cannot access Tableau file '") + m_file +
                        QStringLiteral("' to test for presence of table"));
        if (hasTable) {
            if (openForUpdate(*row))
                return true;
            if (doCheckNameCollision(row, c.checkNameCollision, this, m_columnMap, m_file))
                return true;
        } else {
            plugin::warnAction(this, QStringLiteral("WARNING Creating Tableau file '") + m_file +
                                         QStringLiteral("' (because it does not contain any table yet)"));
            if (existed && planCreate(*row))
                return true;
            create = true;
        }
    }
    if (create && createTable())
        return true;

    // m_definition is set by now, by createTable for a new table or by openForUpdate for the one
    // in the file, and it gives the row its columns.
    if (m_api->TabRowCreate(&m_row, m_definition) != m_api->TAB_RESULT_Success) {
        m_row = nullptr;
        return fail(QStringLiteral("ERROR Cannot create row in Tableau engine. Aborting..."));
    }
    const QString dateFormat = resolveDateFormat(c.dft, c.dateFormat);
    const QString dateTimeFormat = resolveDateFormat(c.dtft, c.dateTimeFormat);
    m_dateFormat = CompiledDateFormat(dateFormat);
    m_dateTimeFormat = CompiledDateFormat(dateTimeFormat);
    m_noDateFormat = dateFormat.isEmpty();
    m_noDateTimeFormat = dateTimeFormat.isEmpty();
    const QString warning = QStringLiteral("WARNING Creating Tableau file: Cannot parse Reference Time '");
    m_refDateTime = parseReferenceTime(this, c.refDateTime, warning);
    m_refDate = parseReferenceTime(this, c.refDate, warning);
    m_warned.assign(m_setters.size(), 0);
    return false;
}

// Create mode: the written columns, their names, types and setters, all
// checked before anything is touched.
bool ActionWriteTableau::planCreate(const OneRow &row)
{
    // m_setters, m_types and m_columnNames are filled in parallel: entry k describes column k of
    // the new table, and m_columnMap[k], unless m_direct is set, gives the input column it comes
    // from. createTable and writeRow rely on that common index.
    const WriterOptions &c = params.common;
    m_columnMap.clear();
    if (!c.writeAllColumns) {
        bool missing = false;
        for (const QString &name : c.toWrite) {
            const int i = row.getIndexOfColumn(name);
            if (i < 0) {
                fail(QStringLiteral("ERROR writing to Tableau file '") + m_file +
                     QStringLiteral("': cannot find column '") + name + QStringLiteral("' to write"));
                // The loop goes on so that one run reports each missing column. The -1 pushed for
                // it is not used as an index, because the method stops right after the loop.
                missing = true;
            }
            m_columnMap.push_back(i);
        }
        if (missing)
            return true;
    }
    if (doCheckNameCollision(&row, c.checkNameCollision, this, m_columnMap, m_file))
        return true;
    // An empty list writes every column, in the input's order.
    m_direct = m_columnMap.empty();
    const int n = m_direct ? row.nCol() : int(m_columnMap.size());
    const auto &metas = row.getMetaDataDeep();
    const TableauExtractApi &a = *m_api;
    m_setters.assign(size_t(n), nullptr);
    m_types.assign(size_t(n), 0);
    m_columnNames.assign(size_t(n), QString());
    QSet<QString> taken;
    // Names are gathered before the main loop, so a made-up name is also checked against columns
    // that come later.
    for (int k = 0; k < n; ++k)
        taken.insert(row.colName(m_direct ? k : m_columnMap[size_t(k)]).toCaseFolded());
    for (int k = 0; k < n; ++k) {
        const int src = m_direct ? k : m_columnMap[size_t(k)];
        const QString name = row.colName(src);
        const int meta = metas[size_t(src)].type;
        // Chooses among three setters by the input's type. For a column in dateTimeCols, integer
        // input takes setter 14, float input 15 and other input 13.
        auto pick = [meta](int integer, int real, int other) {
            return tableauSetter(meta == cells::metaInteger ? integer : meta == cells::metaFloat ? real : other);
        };
        TAB_TYPE type;
        Setter setter;
        // The lists are tried in this order and the first that holds the name wins: a column in
        // both dateTimeCols and dateCols becomes a DateTime. The input's own type sets the column
        // type just for names in none of the lists.
        if (c.dateTimeCols.contains(name)) {
            type = a.TAB_TYPE_DateTime, setter = pick(14, 15, 13);
        } else if (c.dateCols.contains(name)) {
            type = a.TAB_TYPE_Date, setter = pick(11, 12, 10);
        } else if (c.dateTimeETCols.contains(name)) {
            type = a.TAB_TYPE_DateTime, setter = pick(20, 21, 19);
        } else if (c.dateETCols.contains(name)) {
            type = a.TAB_TYPE_Date, setter = pick(17, 18, 16);
        } else if (params.spatialCols.contains(name)) {
            if (meta == cells::metaInteger || meta == cells::metaFloat)
                return fail(
                    QStringLiteral("ERROR Cannot create Spatial Column: wrong data-type (must be unknown/string)"));
            type = a.TAB_TYPE_Spatial, setter = tableauSetter(22);
        } else if (meta == cells::metaInteger) {
            type = a.TAB_TYPE_Integer, setter = tableauSetter(5);
        } else if (meta == cells::metaFloat) {
            type = a.TAB_TYPE_Double, setter = tableauSetter(9);
        } else {
            type = a.TAB_TYPE_UnicodeString, setter = tableauSetter(1);
        }
        QString written = name;
        if (written.isEmpty()) {
            // A made-up name that no other written column has, in any case.
            const QString base = QStringLiteral("C") + QString::number(k + 1);
            // Example: a nameless third column gets C3. If another written column is called c3,
            // the loop finds that name taken and tries C3_1, then C3_2, until one is free.
            // Inserting the result keeps a later nameless column from taking it too.
            written = base;
            for (int j = 1; taken.contains(written.toCaseFolded()); ++j)
                written = base + QLatin1Char('_') + QString::number(j);
            taken.insert(written.toCaseFolded());
        }
        m_types[size_t(k)] = type;
        m_setters[size_t(k)] = setter;
        m_columnNames[size_t(k)] = written;
    }
    return false;
}

// Turns the plan of planCreate into a definition and a table. Columns are added in the order of k,
// which gives each the index its setter later writes to. The table comes last because it is built
// from the finished definition.
bool ActionWriteTableau::createTable()
{
    const TableauExtractApi &a = *m_api;
    if (a.TabTableDefinitionCreate(&m_definition) != a.TAB_RESULT_Success) {
        m_definition = nullptr;
        return fail(QStringLiteral("ERROR Cannot create table definition in Tableau engine"));
    }
    a.TabTableDefinitionSetDefaultCollation(m_definition, a.TAB_COLLATION_en_US);
    for (size_t k = 0; k < m_setters.size(); ++k) {
        const char16_t *name = toTableauText(m_columnNames[k]);
        // A refused column would move every later value into the wrong column.
        if (!name || a.TabTableDefinitionAddColumn(m_definition, name, m_types[k]) != a.TAB_RESULT_Success)
            return fail(QStringLiteral("ERROR Cannot add column '") + m_columnNames[k] +
                        QStringLiteral("' to the table definition in Tableau engine. Aborting..."));
    }
    const char16_t *table = toTableauText(QStringLiteral("Extract"));
    if (!table || a.TabExtractAddTable(m_extract, table, m_definition, &m_table) != a.TAB_RESULT_Success) {
        m_table = nullptr;
        return fail(QStringLiteral("ERROR Cannot create table in Tableau engine. Aborting..."));
    }
    return false;
}

// Update mode: the file's columns decide; each finds its input column by name.
bool ActionWriteTableau::openForUpdate(const OneRow &row)
{
    // The list of columns to write has no say here: each column of the file must find an input
    // column of the same name, or the run stops, and input columns that the file lacks are not
    // written.
    const WriterOptions &c = params.common;
    const TableauExtractApi &a = *m_api;
    m_direct = false;
    const char16_t *table = toTableauText(QStringLiteral("Extract"));
    if (!table || a.TabExtractOpenTable(m_extract, table, &m_table) != a.TAB_RESULT_Success) {
        m_table = nullptr;
        return fail(QStringLiteral("ERROR Cannot open existing table inside Tableau file '") + m_file +
                    QLatin1Char('\''));
    }
    if (a.TabTableGetTableDefinition(m_table, &m_definition) != a.TAB_RESULT_Success) {
        m_definition = nullptr;
        return fail(QStringLiteral("ERROR Cannot get table definition in Tableau file '") + m_file + QLatin1Char('\''));
    }
    const QString cannotRead =
        QStringLiteral("ERROR Cannot get table definition in Tableau file '") + m_file + QLatin1Char('\'');
    int n = 0;
    if (a.TabTableDefinitionGetColumnCount(m_definition, &n) != a.TAB_RESULT_Success || n < 0)
        return fail(cannotRead);
    m_columnMap.assign(size_t(n), -1);
    m_setters.assign(size_t(n), nullptr);
    m_columnNames.assign(size_t(n), QString());
    const auto &metas = row.getMetaDataDeep();
    for (int i = n - 1; i >= 0; --i) {
        TableauString tname = nullptr;
        TAB_TYPE type = 0;
        if (a.TabTableDefinitionGetColumnName(m_definition, i, &tname) != a.TAB_RESULT_Success || !tname ||
            a.TabTableDefinitionGetColumnType(m_definition, i, &type) != a.TAB_RESULT_Success)
            return fail(cannotRead);
        const int length = a.TableauStringLength(tname);
        QString name(length, Qt::Uninitialized);
        std::vector<char16_t> units(size_t(length) + 1);
        a.FromTableauString(tname, units.data());
        name = QString::fromUtf16(units.data(), length);
        const int input = row.getIndexOfColumn(name);
        if (input < 0)
            return fail(QStringLiteral("ERROR cannot find column '") + name +
                        QStringLiteral("' to update Tableau file '") + m_file + QLatin1Char('\''));
        m_columnMap[size_t(i)] = input;
        m_columnNames[size_t(i)] = name;
        const int meta = metas[size_t(input)].type;
        auto pick = [meta](int integer, int real, int other) {
            return tableauSetter(meta == cells::metaInteger ? integer : meta == cells::metaFloat ? real : other);
        };
        // The type of a date or spatial column in the file does not say how the input is to be
        // read, so the name must also be in a matching list; otherwise the run stops before a row
        // is written.
        auto conflict = [&](const char *declared) {
            return fail(QStringLiteral("ERROR: Conflicting type: Column '") + name +
                        QStringLiteral("' is declared inside the Tableau file '") + m_file +
                        QStringLiteral("' as a '") + QLatin1String(declared) +
                        QStringLiteral("' but not inside Tessaril."));
        };
        Setter setter = nullptr;
        // The file's type picks the group and the input's type the member. Integer input goes into
        // a text column through setter 2, into a Double column through 8 and into an Integer
        // column through 5; input that is neither integer nor float uses 1, 7 and 4.
        if (type == a.TAB_TYPE_UnicodeString) {
            setter = pick(2, 3, 1);
        } else if (type == a.TAB_TYPE_Double) {
            setter = pick(8, 9, 7);
        } else if (type == a.TAB_TYPE_Integer) {
            setter = pick(5, 6, 4);
        } else if (type == a.TAB_TYPE_DateTime) {
            if (c.dateTimeCols.contains(name))
                setter = pick(14, 15, 13);
            else if (c.dateTimeETCols.contains(name))
                setter = pick(20, 21, 19);
            else
                return conflict("DateTime");
        } else if (type == a.TAB_TYPE_Date) {
            if (c.dateCols.contains(name))
                setter = pick(11, 12, 10);
            else if (c.dateETCols.contains(name))
                setter = pick(17, 18, 16);
            else
                return conflict("Date");
        } else if (type == a.TAB_TYPE_Spatial) {
            if (!params.spatialCols.contains(name))
                return conflict("Spatial");
            if (meta == cells::metaInteger || meta == cells::metaFloat)
                return fail(
                    QStringLiteral("ERROR Cannot update Spatial Column: wrong data-type (must be unknown/string)"));
            setter = tableauSetter(22);
        } else {
            return fail(QStringLiteral("ERROR Unsupported data type inside Column '") + name +
                        QStringLiteral("' inside the Tableau file '") + m_file + QLatin1Char('\''));
        }
        m_setters[size_t(i)] = setter;
    }
    return false;
}

bool ActionWriteTableau::writeRow(const OneRow &row)
{
    const TableauExtractApi &a = *m_api;
    const TAB_RESULT ok = a.TAB_RESULT_Success;
    // Each setter is given its column index, so the backward order does not decide where a value
    // goes. With m_direct the input column has the same index; otherwise it is mapped: with
    // m_columnMap {4, 0}, table column 1 reads input column 0.
    for (int i = int(m_setters.size()) - 1; i >= 0; --i) {
        const char *cell = row.cell(m_direct ? i : m_columnMap[size_t(i)]);
        if (m_setters[size_t(i)](*this, i, cell) != ok) {
            // One row handle serves every row: a value that did not go in
            // would leave the previous row's value in its place.
            if (m_outOfMemory)
                return fail(QStringLiteral("ERROR Cannot allocate the text buffer of writeTDE for column '") +
                            m_columnNames[size_t(i)] + QStringLiteral("'. Aborting..."));
            // A value the engine cannot hold (a date beyond its years) is null.
            if (a.TabRowSetNull(m_row, i) != ok)
                return fail(QStringLiteral("ERROR Cannot set the value of column '") + m_columnNames[size_t(i)] +
                            QStringLiteral("' in Tableau engine. Aborting..."));
            warnColumnOnce(i, refused,
                           QStringLiteral("has values that the Tableau engine refused: they are written as null"));
        }
    }
    if (a.TabTableInsert(m_table, m_row) != ok)
        return fail(
            QStringLiteral("ERROR Cannot insert row in Tableau engine. Aborting... The Tableau engine might now "
                           "be unstable: Please restart Tessaril to avoid any crash."));
    return false;
}

// Releases the row, the definition and the extract before the engine cleanup, since the handles
// belong to the engine. m_api is null afterwards, so a second call skips the engine part.
bool ActionWriteTableau::close()
{
    ActionItem::close();
    m_columnMap.clear();
    m_staging.reset();
    m_capacity = 0;
    if (m_api) {
        const TableauExtractApi &a = *m_api;
        const TAB_RESULT ok = a.TAB_RESULT_Success;
        // After a failure nothing is committed: the row and the definition
        // are released and the extract is left to the last clean-up, which
        // drops what it holds.
        // A run that failed elsewhere leaves no partial file either.
        bool commit = !m_errorFlag && !(m_globals && m_globals->runStatus() == GlobalParameters::Failed);
        if (m_row) {
            if (a.TabRowClose(m_row) != ok && commit) {
                fail(QStringLiteral("ERROR: Cannot finalize row in Tableau engine"));
                commit = false;
            }
            m_row = nullptr;
        }
        if (m_definition) {
            if (a.TabTableDefinitionClose(m_definition) != ok && commit) {
                fail(QStringLiteral("ERROR: Cannot close Table Definition in Tableau engine"));
                commit = false;
            }
            m_definition = nullptr;
        }
        // Closing the extract is what finishes the file, so it is left out after an error,
        // including one from the two closing calls above, which clear commit.
        if (m_extract && commit && a.TabExtractClose(m_extract) != ok)
            fail(QStringLiteral("ERROR: Cannot finalize Tableau file in Tableau engine"));
        m_extract = nullptr;
        m_table = nullptr;
        if (m_initialized)
            a.TabExtractAPICleanup();
        m_initialized = false;
    }
    m_api = nullptr;
    // Comes after the engine cleanup, so that the engine is done with the temporary file before it
    // takes the target's place. The error state is read again because the closing calls may have
    // failed in between. With the TDE engine m_output was not started, and this is skipped.
    if (m_output.active()) {
        QString error;
        if (m_errorFlag || (m_globals && m_globals->runStatus() == GlobalParameters::Failed))
            m_output.discard();
        else if (!m_output.commit(QStringLiteral("ERROR writing to Tableau file"), &error))
            fail(error);
    }
    return false;
}
