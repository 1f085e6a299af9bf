// Named: the vector, the string and the make_unique lines. A comment may
// mention std::vector and std::string freely.
#include <string_view>

std::string_view name();
std::vector<int> values;
void take(const std::string& text);
auto one = std::make_unique<int>(1);
int stringish(std::string_view a, std::string_view b);
