// The TDE engine library. The TDE format is Tableau's own and not published:
// this library has the full interface, so that it loads, and refuses to
// start, so that nothing is ever written in a format it cannot make.

#include "extract_p.h"

using namespace extract;

extern "C" {

// Answers each call with a fixed code and keeps no state. The calls that would make an extract or
// a definition, and the cleanup, report NotInitialized; those that need a handle report
// BadArgument, since no handle is ever given out here. Where a call has an out pointer, it is
// tested for null and then set to an empty value, so a caller that overlooks the result does not
// read a leftover.
TAB_RESULT TabExtractAPIInitialize(void)
{
    return NotSupported;
}

// The same answer that the Hyper library gives when its user count is 0.
TAB_RESULT TabExtractAPICleanup(void)
{
    return NotInitialized;
}

// The path is not looked at, so no file is created or opened.
TAB_RESULT TabExtractCreate(TAB_HANDLE *extract, TableauConstString)
{
    if (extract)
        *extract = nullptr;
    return NotInitialized;
}

TAB_RESULT TabExtractHasTable(TAB_HANDLE, TableauConstString, int *hasTable)
{
    if (hasTable)
        *hasTable = 0;
    return BadArgument;
}

TAB_RESULT TabExtractOpenTable(TAB_HANDLE, TableauConstString, TAB_HANDLE *table)
{
    if (table)
        *table = nullptr;
    return BadArgument;
}

TAB_RESULT TabExtractAddTable(TAB_HANDLE, TableauConstString, TAB_HANDLE, TAB_HANDLE *table)
{
    if (table)
        *table = nullptr;
    return BadArgument;
}

TAB_RESULT TabExtractClose(TAB_HANDLE)
{
    return BadArgument;
}

// The Hyper library allows this before its start; here it is refused, which leaves callers no
// definition to pass on.
TAB_RESULT TabTableDefinitionCreate(TAB_HANDLE *definition)
{
    if (definition)
        *definition = nullptr;
    return NotInitialized;
}

TAB_RESULT TabTableDefinitionSetDefaultCollation(TAB_HANDLE, TAB_COLLATION)
{
    return BadArgument;
}

TAB_RESULT TabTableDefinitionAddColumn(TAB_HANDLE, TableauConstString, TAB_TYPE)
{
    return BadArgument;
}

TAB_RESULT TabTableDefinitionGetColumnCount(TAB_HANDLE, int *count)
{
    if (count)
        *count = 0;
    return BadArgument;
}

TAB_RESULT TabTableDefinitionGetColumnName(TAB_HANDLE, int, TableauString *name)
{
    if (name)
        *name = nullptr;
    return BadArgument;
}

TAB_RESULT TabTableDefinitionGetColumnType(TAB_HANDLE, int, TAB_TYPE *type)
{
    // Unsupported matches none of the types that a column can be added with.
    if (type)
        *type = Unsupported;
    return BadArgument;
}

TAB_RESULT TabTableDefinitionClose(TAB_HANDLE)
{
    return BadArgument;
}

TAB_RESULT TabTableGetTableDefinition(TAB_HANDLE, TAB_HANDLE *definition)
{
    if (definition)
        *definition = nullptr;
    return BadArgument;
}

TAB_RESULT TabTableInsert(TAB_HANDLE, TAB_HANDLE)
{
    return BadArgument;
}

// A row needs a definition, and none can exist here, so the argument is what gets reported.
TAB_RESULT TabRowCreate(TAB_HANDLE *row, TAB_HANDLE)
{
    if (row)
        *row = nullptr;
    return BadArgument;
}

TAB_RESULT TabRowClose(TAB_HANDLE)
{
    return BadArgument;
}

TAB_RESULT TabRowSetNull(TAB_HANDLE, int)
{
    return BadArgument;
}

TAB_RESULT TabRowSetInteger(TAB_HANDLE, int, int32_t)
{
    return BadArgument;
}

TAB_RESULT TabRowSetDouble(TAB_HANDLE, int, double)
{
    return BadArgument;
}

TAB_RESULT TabRowSetString(TAB_HANDLE, int, TableauConstString)
{
    return BadArgument;
}

TAB_RESULT TabRowSetSpatial(TAB_HANDLE, int, const char *)
{
    return BadArgument;
}

TAB_RESULT TabRowSetDate(TAB_HANDLE, int, int, int, int)
{
    return BadArgument;
}

TAB_RESULT TabRowSetDateTime(TAB_HANDLE, int, int, int, int, int, int, int, int)
{
    return BadArgument;
}

} // extern "C"
