// Named: the map and the function lines; a semicolon before a comment keeps
// the comment unread.
#pragma once
inline int table_size = 0; // std::vector<int> in a trailing comment
std::map<int, int> table;
using Callback = std::function<void(int)>;
