#pragma once

// The meta type of a column: the first field is the type code (75 integer,
// 70 float, anything else text); the second is the host's own detail.
struct MetaInfo {
    int type = 0;
    int detail = -1;

    MetaInfo() = default;
    MetaInfo(int t, int d) : type(t), detail(d) {}
    bool operator==(const MetaInfo &o) const { return type == o.type && detail == o.detail; }
};

enum : int {
    MetaTypeInteger = 75, // 'K': 4-byte cell
    MetaTypeFloat = 70,   // 'F': 8-byte cell
    MetaTypeText = 83,    // 'S': length-prefixed UTF-16 cell
};
