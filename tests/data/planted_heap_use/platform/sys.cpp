// Named: the unordered_map line (platform/ is engine code too).
std::unordered_map<int, int> cache;
