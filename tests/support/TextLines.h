// Splitting the multi-line texts tests get back (simulator replies, device lists) into lines.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace kelsim_test {

// The non-empty lines of text, without their line feeds.
inline std::vector<std::string> NonEmptyLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

}  // namespace kelsim_test
