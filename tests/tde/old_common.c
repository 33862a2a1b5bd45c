/* A common library of an older API: no TAB_TYPE_Spatial. */
void ToTableauString(void) {}
int TableauStringLength(void) { return 0; }
void FromTableauString(void) {}
const int TAB_RESULT_Success = 0;
const int TAB_COLLATION_en_US = 1;
const int TAB_TYPE_Integer = 2;
const int TAB_TYPE_Double = 3;
const int TAB_TYPE_Date = 4;
const int TAB_TYPE_DateTime = 5;
const int TAB_TYPE_UnicodeString = 6;
