/* A TDE engine library that lacks TabTableDefinitionGetColumnType: the
 * plug-in must refuse it whole rather than call through a null entry. The
 * entries are never called, so they take no arguments here. */
int TabExtractAPIInitialize(void) { return 0; }
int TabExtractAPICleanup(void) { return 0; }
int TabExtractCreate(void) { return 0; }
int TabExtractHasTable(void) { return 0; }
int TabExtractOpenTable(void) { return 0; }
int TabExtractAddTable(void) { return 0; }
int TabExtractClose(void) { return 0; }
int TabTableDefinitionCreate(void) { return 0; }
int TabTableDefinitionSetDefaultCollation(void) { return 0; }
int TabTableDefinitionAddColumn(void) { return 0; }
int TabTableDefinitionGetColumnCount(void) { return 0; }
int TabTableDefinitionGetColumnName(void) { return 0; }
int TabTableDefinitionClose(void) { return 0; }
int TabTableGetTableDefinition(void) { return 0; }
int TabTableInsert(void) { return 0; }
int TabRowCreate(void) { return 0; }
int TabRowClose(void) { return 0; }
int TabRowSetNull(void) { return 0; }
int TabRowSetInteger(void) { return 0; }
int TabRowSetDouble(void) { return 0; }
int TabRowSetString(void) { return 0; }
int TabRowSetSpatial(void) { return 0; }
int TabRowSetDate(void) { return 0; }
int TabRowSetDateTime(void) { return 0; }
