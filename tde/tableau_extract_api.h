// The Tableau Extract API, loaded at run time: one record of entry points
// and constants per engine folder (TDE and Hyper), each loaded once per
// process and never unloaded.
#pragma once

#include "tableau_extract.h"

#include <QString>

#include <atomic>

struct TableauExtractApi {
    decltype(&::TabExtractAPIInitialize) TabExtractAPIInitialize = nullptr;
    decltype(&::TabRowSetNull) TabRowSetNull = nullptr;
    decltype(&::TabRowSetString) TabRowSetString = nullptr;
    decltype(&::TabRowSetSpatial) TabRowSetSpatial = nullptr;
    decltype(&::TabRowSetInteger) TabRowSetInteger = nullptr;
    decltype(&::TabRowSetDouble) TabRowSetDouble = nullptr;
    decltype(&::TabRowSetDateTime) TabRowSetDateTime = nullptr;
    decltype(&::TabRowSetDate) TabRowSetDate = nullptr;
    decltype(&::TabExtractCreate) TabExtractCreate = nullptr;
    decltype(&::TabTableDefinitionCreate) TabTableDefinitionCreate = nullptr;
    decltype(&::TabTableDefinitionSetDefaultCollation) TabTableDefinitionSetDefaultCollation = nullptr;
    decltype(&::TabTableDefinitionAddColumn) TabTableDefinitionAddColumn = nullptr;
    decltype(&::TabExtractAddTable) TabExtractAddTable = nullptr;
    decltype(&::TabRowCreate) TabRowCreate = nullptr;
    decltype(&::TabTableInsert) TabTableInsert = nullptr;
    decltype(&::TabRowClose) TabRowClose = nullptr;
    decltype(&::TabTableDefinitionClose) TabTableDefinitionClose = nullptr;
    decltype(&::TabExtractClose) TabExtractClose = nullptr;
    decltype(&::TabExtractAPICleanup) TabExtractAPICleanup = nullptr;
    decltype(&::TabExtractHasTable) TabExtractHasTable = nullptr;
    decltype(&::TabExtractOpenTable) TabExtractOpenTable = nullptr;
    decltype(&::TabTableGetTableDefinition) TabTableGetTableDefinition = nullptr;
    decltype(&::TabTableDefinitionGetColumnCount) TabTableDefinitionGetColumnCount = nullptr;
    decltype(&::TabTableDefinitionGetColumnName) TabTableDefinitionGetColumnName = nullptr;
    decltype(&::TabTableDefinitionGetColumnType) TabTableDefinitionGetColumnType = nullptr;
    decltype(&::ToTableauString) ToTableauString = nullptr;
    decltype(&::TableauStringLength) TableauStringLength = nullptr;
    decltype(&::FromTableauString) FromTableauString = nullptr;
    int32_t TAB_RESULT_Success = 0;
    int32_t TAB_COLLATION_en_US = 0;
    int32_t TAB_TYPE_Integer = 0;
    int32_t TAB_TYPE_Double = 0;
    int32_t TAB_TYPE_Date = 0;
    int32_t TAB_TYPE_DateTime = 0;
    int32_t TAB_TYPE_UnicodeString = 0;
    int32_t TAB_TYPE_Spatial = 0;

    // Fills the record from <program folder><folder>/libTableauCommon.so and
    // the engine library beside it, unless it is loaded already. The caller
    // holds extractLoadLock(). A library without every entry point leaves the
    // record empty.
    void load(const QString &folder, const QString &engineLibrary);
    bool isLoaded() const { return m_loaded.load(std::memory_order_acquire); }

    // The records of the TDE engine ("/../Tableau/tde") and of the Hyper
    // engine ("/../Tableau/hyper").
    static TableauExtractApi &tde();
    static TableauExtractApi &hyper();
    static QString folderPath(const QString &folder);

private:
    std::atomic<bool> m_loaded{false};
};
