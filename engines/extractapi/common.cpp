// The common library: Tableau strings and the constants' exported values.

#include "extract_p.h"

extern "C" {

// Wide text is already UTF-16 here: the units go across unchanged.
void ToTableauString(TableauConstString in, TableauString out)
{
    if (!out)
        return;
    size_t i = 0;
    if (in)
        for (; in[i]; ++i)
            out[i] = in[i];
    out[i] = 0;
}

int TableauStringLength(TableauConstString s)
{
    return int(extract::length16(s));
}

void FromTableauString(TableauConstString in, TableauString out)
{
    ToTableauString(in, out);
}

const int32_t TAB_RESULT_Success = extract::Success;
const int32_t TAB_COLLATION_en_US = extract::collationEnUS;
const int32_t TAB_TYPE_Integer = extract::Integer;
const int32_t TAB_TYPE_Double = extract::Double;
const int32_t TAB_TYPE_Date = extract::Date;
const int32_t TAB_TYPE_DateTime = extract::DateTime;
const int32_t TAB_TYPE_UnicodeString = extract::UnicodeString;
const int32_t TAB_TYPE_Spatial = extract::Spatial;

} // extern "C"
