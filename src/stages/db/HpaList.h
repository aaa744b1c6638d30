// The controller's parameter list as "HPA?" answers it: one definition per line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "stages/db/QXStages3.h"

namespace QX::ParameterLib::QXStages3 {

struct ControllerParameter {
    int64_t pamId = 0;
    int commandLevel = 0;
    int items = 0;
    DataType dataType = DataType::Int;
    std::string group;
    std::string name;
};

// Definitions of an "HPA?" answer. Category markers and other text lines are skipped;
// lines that start like a definition but do not match go to badLines.
std::vector<ControllerParameter> ParseHpaAnswer(const std::string& answer, std::vector<std::string>* badLines = nullptr);

} // namespace QX::ParameterLib::QXStages3
