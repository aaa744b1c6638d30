/*
 * Turns the controller's "HPA?" answer into ControllerParameter records. Each line is trimmed and
 * matched against one pattern, and its hex id, two counts, type name, group and name are
 * converted; lines that do not match are skipped or reported.
 */
#include "stages/db/HpaList.h"

#include <boost/regex.hpp>

namespace QX::ParameterLib::QXStages3 {

std::vector<ControllerParameter> ParseHpaAnswer(const std::string& answer, std::vector<std::string>* badLines) {
    // Static, so the pattern is compiled once. The name group must begin with a non-tab character.
    static const boost::regex kLine(
        "(0x[\\dABCDEFabcdef]+)=\\t(\\d+)\\t(\\d+)\\t(INT|CHAR|FLOAT)\\t([^\\t]*)\\t([^\\t].*).*");
    std::vector<ControllerParameter> out;
    size_t pos = 0;
    while (pos < answer.size()) {
        size_t lf = answer.find('\n', pos);
        std::string line = answer.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        pos = lf == std::string::npos ? answer.size() : lf + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        boost::smatch m;
        if (!boost::regex_match(line, m, kLine)) {
            if (badLines && line.rfind("0x", 0) == 0) badLines->push_back(line);
            continue;
        }
        try {
            ControllerParameter p;
            p.pamId = static_cast<int64_t>(std::stoull(m[1].str(), nullptr, 16));
            p.commandLevel = std::stoi(m[2].str());
            p.items = std::stoi(m[3].str());
            p.dataType = *DataTypeFromName(m[4].str());
            p.group = m[5].str();
            p.name = m[6].str();
            out.push_back(std::move(p));
        } catch (const std::out_of_range&) {
            if (badLines) badLines->push_back(line);   // a number beyond its type
        }
    }
    return out;
}

} // namespace QX::ParameterLib::QXStages3
