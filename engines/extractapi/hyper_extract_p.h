// The Hyper engine library's objects, shared by its files: an extract is a
// connection to one Hyper file; its tables live in the schema "Extract".
#pragma once

#include "extract_p.h"

#include "hyperapi.h"

namespace extract {

struct Column {
    std::string name;      // UTF-8, as the Hyper file has it
    std::u16string name16; // as the caller reads it back
    int32_t type = Unsupported;
};

struct Definition : Object {
    std::vector<Column> columns;
};

struct Extract;

struct Table : Object {
    ~Table() override;
    Extract *extract = nullptr;
    TAB_HANDLE handle = nullptr;
    std::vector<Column> columns;
    hyper_table_definition_t *definition = nullptr;
    // Open from the first insert until the extract is closed: one COPY.
    hyper_inserter_t *inserter = nullptr;
    hyper_inserter_buffer_t *buffer = nullptr;
    // A value the engine refused: the table's rows are never committed.
    bool broken = false;
};

struct Extract : Object {
    hyper_connection_t *connection = nullptr;
    std::string file;
    // The file was made by this extract: it does not outlive a failure.
    bool created = false;
    TAB_HANDLE handle = nullptr;
    std::vector<TAB_HANDLE> tables;
    Table *inserting = nullptr; // the table whose COPY is open, if any
};

struct Cell {
    enum Kind : uint8_t { Null, Int, Real, Text, Day, Stamp };
    Kind kind = Null;
    int64_t integer = 0; // Int, and Stamp in microseconds
    double real = 0;
    int32_t year = 0;
    int16_t month = 0, day = 0;
    std::string text; // UTF-8: Text and Spatial
};

struct Row : Object {
    std::vector<int32_t> types;
    std::vector<Cell> cells;
};

// Ends the table's COPY: its rows are inserted when keep is true and the
// table is not broken, else dropped. False when rows were to be kept and
// were not.
bool finishInserts(Table *table, bool keep);

} // namespace extract
