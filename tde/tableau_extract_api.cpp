/*
 * Loads a Tableau extract engine at run time through dlopen and fills a record of function
 * pointers and constants for it. There are two such records, one per engine, each built on first
 * use. Loading takes the string conversions and constants from the common library, then the entry
 * points from the engine library, into a local record; only a complete set is copied to the shared
 * one and announced through m_loaded. A failure on the way leaves the shared record untouched, so
 * callers must test isLoaded before using a pointer.
 */
#include "tableau_extract_api.h"

#include "tessaril/main_ui.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <dlfcn.h>

// A function-local static is built once, on the first call, even when several threads arrive
// together. This and hyper need separate objects, since a record that is already loaded is never
// filled again.
TableauExtractApi &TableauExtractApi::tde()
{
    static TableauExtractApi api;
    return api;
}

TableauExtractApi &TableauExtractApi::hyper()
{
    static TableauExtractApi api;
    return api;
}

// folder is appended as it stands, so it must bring its own leading slash.
QString TableauExtractApi::folderPath(const QString &folder)
{
    return QFileInfo(QCoreApplication::applicationDirPath()).absoluteFilePath() + folder;
}

// Only a missing common library file is logged; the other failures return silently. A failed
// attempt closes what it opened, so a later call starts afresh.
void TableauExtractApi::load(const QString &folder, const QString &engineLibrary)
{
    if (isLoaded())
        return;
    const QString dir = folderPath(folder);
    const QString common = dir + QStringLiteral("/libTableauCommon.so");
    if (!QFileInfo::exists(common)) {
        MainUI::instance()->addLog(1, QStringLiteral("ERROR: cannot find file '") + common + QLatin1Char('\''));
        return;
    }
    // Local and by full path: both folders hold a libTableauCommon.so, and
    // each engine keeps to its own symbols.
    void *commonLib = dlopen(QFile::encodeName(common).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!commonLib)
        return;
    TableauExtractApi r;
    // The cast takes its type from the field being filled, so the signature is whatever the record
    // declares; dlsym cannot check it against the library.
    auto resolve = [](void *lib, auto &slot, const char *name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
        return slot != nullptr;
    };
    // These symbols are variables, not functions: dlsym gives an address, and the value has to be
    // read through it.
    auto constant = [commonLib](int32_t &slot, const char *name) {
        const auto *p = static_cast<const int32_t *>(dlsym(commonLib, name));
        if (p)
            slot = *p;
        return p != nullptr;
    };
    bool ok = resolve(commonLib, r.ToTableauString, "ToTableauString") &&
              resolve(commonLib, r.TableauStringLength, "TableauStringLength") &&
              resolve(commonLib, r.FromTableauString, "FromTableauString") &&
              constant(r.TAB_RESULT_Success, "TAB_RESULT_Success") &&
              constant(r.TAB_COLLATION_en_US, "TAB_COLLATION_en_US") &&
              constant(r.TAB_TYPE_Integer, "TAB_TYPE_Integer") && constant(r.TAB_TYPE_Double, "TAB_TYPE_Double") &&
              constant(r.TAB_TYPE_Date, "TAB_TYPE_Date") && constant(r.TAB_TYPE_DateTime, "TAB_TYPE_DateTime") &&
              constant(r.TAB_TYPE_UnicodeString, "TAB_TYPE_UnicodeString") &&
              constant(r.TAB_TYPE_Spatial, "TAB_TYPE_Spatial");
    if (!ok) {
        dlclose(commonLib);
        return;
    }
    void *engine = dlopen(QFile::encodeName(dir + QLatin1Char('/') + engineLibrary).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!engine) {
        dlclose(commonLib);
        return;
    }
    // Every entry point the writer calls is required: a missing one would be
    // a call through a null pointer in the middle of a run.
    ok = resolve(engine, r.TabExtractAPIInitialize, "TabExtractAPIInitialize") &&
         resolve(engine, r.TabRowSetNull, "TabRowSetNull") && resolve(engine, r.TabRowSetString, "TabRowSetString") &&
         resolve(engine, r.TabRowSetSpatial, "TabRowSetSpatial") &&
         resolve(engine, r.TabRowSetInteger, "TabRowSetInteger") &&
         resolve(engine, r.TabRowSetDouble, "TabRowSetDouble") &&
         resolve(engine, r.TabRowSetDateTime, "TabRowSetDateTime") &&
         resolve(engine, r.TabRowSetDate, "TabRowSetDate") && resolve(engine, r.TabExtractCreate, "TabExtractCreate") &&
         resolve(engine, r.TabTableDefinitionCreate, "TabTableDefinitionCreate") &&
         resolve(engine, r.TabTableDefinitionSetDefaultCollation, "TabTableDefinitionSetDefaultCollation") &&
         resolve(engine, r.TabTableDefinitionAddColumn, "TabTableDefinitionAddColumn") &&
         resolve(engine, r.TabExtractAddTable, "TabExtractAddTable") &&
         resolve(engine, r.TabRowCreate, "TabRowCreate") && resolve(engine, r.TabTableInsert, "TabTableInsert") &&
         resolve(engine, r.TabRowClose, "TabRowClose") &&
         resolve(engine, r.TabTableDefinitionClose, "TabTableDefinitionClose") &&
         resolve(engine, r.TabExtractClose, "TabExtractClose") &&
         resolve(engine, r.TabExtractAPICleanup, "TabExtractAPICleanup") &&
         resolve(engine, r.TabExtractHasTable, "TabExtractHasTable") &&
         resolve(engine, r.TabExtractOpenTable, "TabExtractOpenTable") &&
         resolve(engine, r.TabTableGetTableDefinition, "TabTableGetTableDefinition") &&
         resolve(engine, r.TabTableDefinitionGetColumnCount, "TabTableDefinitionGetColumnCount") &&
         resolve(engine, r.TabTableDefinitionGetColumnName, "TabTableDefinitionGetColumnName") &&
         resolve(engine, r.TabTableDefinitionGetColumnType, "TabTableDefinitionGetColumnType");
    // Closed in reverse order of opening. r still holds addresses in the closed libraries, but it
    // ends with this return and nothing was copied from it.
    if (!ok) {
        dlclose(engine);
        dlclose(commonLib);
        return;
    }
    // Filled in full, then published: readers look at the record without the lock.
#define TESSARIL_COPY(field) field = r.field
    // Fields are copied by name because the atomic m_loaded keeps the record from being assigned
    // whole. A field resolved above but not listed here would stay unset in the shared record even
    // though m_loaded reports it ready.
    TESSARIL_COPY(TabExtractAPIInitialize);
    TESSARIL_COPY(TabRowSetNull);
    TESSARIL_COPY(TabRowSetString);
    TESSARIL_COPY(TabRowSetSpatial);
    TESSARIL_COPY(TabRowSetInteger);
    TESSARIL_COPY(TabRowSetDouble);
    TESSARIL_COPY(TabRowSetDateTime);
    TESSARIL_COPY(TabRowSetDate);
    TESSARIL_COPY(TabExtractCreate);
    TESSARIL_COPY(TabTableDefinitionCreate);
    TESSARIL_COPY(TabTableDefinitionSetDefaultCollation);
    TESSARIL_COPY(TabTableDefinitionAddColumn);
    TESSARIL_COPY(TabExtractAddTable);
    TESSARIL_COPY(TabRowCreate);
    TESSARIL_COPY(TabTableInsert);
    TESSARIL_COPY(TabRowClose);
    TESSARIL_COPY(TabTableDefinitionClose);
    TESSARIL_COPY(TabExtractClose);
    TESSARIL_COPY(TabExtractAPICleanup);
    TESSARIL_COPY(TabExtractHasTable);
    TESSARIL_COPY(TabExtractOpenTable);
    TESSARIL_COPY(TabTableGetTableDefinition);
    TESSARIL_COPY(TabTableDefinitionGetColumnCount);
    TESSARIL_COPY(TabTableDefinitionGetColumnName);
    TESSARIL_COPY(TabTableDefinitionGetColumnType);
    TESSARIL_COPY(ToTableauString);
    TESSARIL_COPY(TableauStringLength);
    TESSARIL_COPY(FromTableauString);
    TESSARIL_COPY(TAB_RESULT_Success);
    TESSARIL_COPY(TAB_COLLATION_en_US);
    TESSARIL_COPY(TAB_TYPE_Integer);
    TESSARIL_COPY(TAB_TYPE_Double);
    TESSARIL_COPY(TAB_TYPE_Date);
    TESSARIL_COPY(TAB_TYPE_DateTime);
    TESSARIL_COPY(TAB_TYPE_UnicodeString);
    TESSARIL_COPY(TAB_TYPE_Spatial);
#undef TESSARIL_COPY
    // This store must stay last: a thread that reads true with acquire ordering also sees the
    // fields written above. Both libraries stay open from here on, because the copied pointers
    // lead into them and closing either would leave pointers dangling.
    m_loaded.store(true, std::memory_order_release);
}
