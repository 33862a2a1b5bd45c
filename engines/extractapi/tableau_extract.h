/* The C interface of the Extract API libraries: libTableauCommon.so (texts
 * and constants) and one engine library per folder, libTableauHyperExtract.so
 * (Hyper files through the Hyper API layer) or libTableauExtract.so (TDE).
 * Every engine call returns a result code, TAB_RESULT_Success on success;
 * handles are opaque and owned by the library. */
#ifndef TESSARIL_TABLEAU_EXTRACT_H
#define TESSARIL_TABLEAU_EXTRACT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAB_API __attribute__((visibility("default")))
#else
#define TAB_API
#endif

/* A Tableau string: NUL-terminated UTF-16 code units. */
#ifdef __cplusplus
typedef char16_t TableauChar;
#else
typedef uint16_t TableauChar;
#endif
typedef TableauChar *TableauString;
typedef const TableauChar *TableauConstString;

typedef int32_t TAB_RESULT;
typedef int32_t TAB_TYPE;
typedef int32_t TAB_COLLATION;
typedef void *TAB_HANDLE;

/* libTableauCommon.so */
TAB_API void ToTableauString(TableauConstString in, TableauString out);
TAB_API int TableauStringLength(TableauConstString s);
TAB_API void FromTableauString(TableauConstString in, TableauString out);

TAB_API extern const int32_t TAB_RESULT_Success;
TAB_API extern const int32_t TAB_COLLATION_en_US;
TAB_API extern const int32_t TAB_TYPE_Integer;
TAB_API extern const int32_t TAB_TYPE_Double;
TAB_API extern const int32_t TAB_TYPE_Date;
TAB_API extern const int32_t TAB_TYPE_DateTime;
TAB_API extern const int32_t TAB_TYPE_UnicodeString;
TAB_API extern const int32_t TAB_TYPE_Spatial;

/* Engine libraries. */
TAB_API TAB_RESULT TabExtractAPIInitialize(void);
TAB_API TAB_RESULT TabExtractAPICleanup(void);

TAB_API TAB_RESULT TabExtractCreate(TAB_HANDLE *extract, TableauConstString path);
TAB_API TAB_RESULT TabExtractHasTable(TAB_HANDLE extract, TableauConstString name, int *hasTable);
TAB_API TAB_RESULT TabExtractOpenTable(TAB_HANDLE extract, TableauConstString name, TAB_HANDLE *table);
TAB_API TAB_RESULT TabExtractAddTable(TAB_HANDLE extract, TableauConstString name, TAB_HANDLE definition,
                                      TAB_HANDLE *table);
/* Commits what was inserted and releases the extract and its tables, also
 * when the commit fails. */
TAB_API TAB_RESULT TabExtractClose(TAB_HANDLE extract);

TAB_API TAB_RESULT TabTableDefinitionCreate(TAB_HANDLE *definition);
TAB_API TAB_RESULT TabTableDefinitionSetDefaultCollation(TAB_HANDLE definition, TAB_COLLATION collation);
TAB_API TAB_RESULT TabTableDefinitionAddColumn(TAB_HANDLE definition, TableauConstString name, TAB_TYPE type);
TAB_API TAB_RESULT TabTableDefinitionGetColumnCount(TAB_HANDLE definition, int *count);
/* The name stays the library's, valid until the definition is closed. */
TAB_API TAB_RESULT TabTableDefinitionGetColumnName(TAB_HANDLE definition, int column, TableauString *name);
TAB_API TAB_RESULT TabTableDefinitionGetColumnType(TAB_HANDLE definition, int column, TAB_TYPE *type);
TAB_API TAB_RESULT TabTableDefinitionClose(TAB_HANDLE definition);

/* A new definition, the caller's to close. */
TAB_API TAB_RESULT TabTableGetTableDefinition(TAB_HANDLE table, TAB_HANDLE *definition);
/* Adds the row's values and sets every column of the row to null again. */
TAB_API TAB_RESULT TabTableInsert(TAB_HANDLE table, TAB_HANDLE row);

/* A row of the definition's columns, all null. */
TAB_API TAB_RESULT TabRowCreate(TAB_HANDLE *row, TAB_HANDLE definition);
TAB_API TAB_RESULT TabRowClose(TAB_HANDLE row);
TAB_API TAB_RESULT TabRowSetNull(TAB_HANDLE row, int column);
TAB_API TAB_RESULT TabRowSetInteger(TAB_HANDLE row, int column, int32_t value);
TAB_API TAB_RESULT TabRowSetDouble(TAB_HANDLE row, int column, double value);
TAB_API TAB_RESULT TabRowSetString(TAB_HANDLE row, int column, TableauConstString value);
/* Well-known text, 8-bit. */
TAB_API TAB_RESULT TabRowSetSpatial(TAB_HANDLE row, int column, const char *value);
TAB_API TAB_RESULT TabRowSetDate(TAB_HANDLE row, int column, int year, int month, int day);
/* The last argument is the millisecond part, 0 to 999. */
TAB_API TAB_RESULT TabRowSetDateTime(TAB_HANDLE row, int column, int year, int month, int day, int hour, int minute,
                                     int second, int millisecond);

#ifdef __cplusplus
}
#endif
#endif
