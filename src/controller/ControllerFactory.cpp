#include "controller/ControllerFactory.h"

#include <cmath>
#include <cstring>

#include "common/QXString.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"

namespace {

constexpr int kTypeFirmwareBranch = -210;

struct TypeRow {
    const char* substrings[12];
    int type;
};

// First match decides; the order matters (for example "K208" comes before "K-210").
const TypeRow kTypeTable[] = {
    {{"K-104", "K104"}, 10},
    {{"K-108", "K108"}, 28},
    {{"K-212", "K212"}, 11},
    {{"K-201", "K201"}, 12},
    {{"K-203K006"}, 26},
    {{"K-203", "K203"}, 14},
    {{"K-205", "K205"}, 15},
    {{"K204", "K-204"}, 18},
    {{"K208", "K-208"}, 17},
    {{"K209", "K-209"}, 33},
    {{"K206", "K-206"}, 9},
    {{"K207", "K-207"}, 27},
    {{"K-210", "K210"}, kTypeFirmwareBranch},
    {{"K-103", "K103"}, 13},
    {{"K-102", "K102"}, 20},
    {{"K-105", "K105"}, 21},
    {{"K-306", "K-307", "K-308", "K-309", "K-310", "K-311", "K-3X0", "K-312", "K-HEX", "K-303", "HEXAPOD"}, 19},
    {{"K501", "K-501"}, 39},
    {{"K-213", "K213"}, 22},
    {{"K-214", "K214"}, 23},
    {{"K-216", "K216"}, 29},
    {{"K-215", "K215"}, 36},
    {{"K-217", "K217"}, 37},
    {{"K-101", "K101"}, 25},
    {{"K-219", "K219"}, 40},
    {{"K-502", "K502"}, 38},
    {{"K211", "K-211"}, 24},
    {{"K107", "K-107"}, 30},
    {{"K-202", "K202"}, 31},
    {{"K-109", "K109"}, 34},
    {{"K218B0203", "K-218B0203"}, 41},
    {{"K304", "K-304"}, 35},
    {{"K-106", "K106"}, 32},
    {{"K000"}, 42},
};

struct ClassRow {
    int type;
    const char* text;
    bool rtscts;
};

const ClassRow kClassTable[] = {
    {6, "K-210.NO3 Controller", true},
    {7, "K-208 2.032 Controller", true},
    {8, "K-208.1O1 Controller", true},
    {9, "K-206 Controller", true},
    {10, "K-104 Controller", false},
    {11, "K-212 Controller", false},
    {12, "K-201 Controller", true},
    {13, "K-103 Controller", false},
    {14, "K-203 Controller", true},
    {15, "K-205 Controller", true},
    {17, "K-208 Controller", true},
    {18, "K-204 Controller", true},
    {19, "KEL2 Hexapod Controller", true},
    {20, "K-102 Controller", false},
    {21, "K-105 Controller", false},
    {22, "K-213 Controller", false},
    {23, "K-214 Controller", false},
    {24, "K211 device", false},
    {25, "K-101 Controller", false},
    {26, "K-203K006 Controller", false},
    {27, "K-207 Controller", true},
    {28, "K-108 Controller", false},
    {29, "K-216 Controller", false},
    {30, "K107 device", false},
    {31, "K-202 Controller", true},
    {32, "K-106 Controller", false},
    {33, "K209 Controller", false},
    {34, "K-109, create KEL2 Hexapod Controller instance", true},
    {36, "K-215 Controller, create instance of K-215", false},
    {37, "K-217 Controller, create instance of K-216", false},
    {39, "K501 Controller", false},
    {40, "K-219 Controller, create instance of K-219", false},
    {41, "K-218B0203 device", false},
    {42, "K000 device", false},
};

const ClassRow* FindClass(int type) {
    for (const auto& row : kClassTable)
        if (row.type == type) return &row;
    return nullptr;
}

// Firmware version from the text after the last comma, kept to three decimals.
int FirmwareThousandths(const std::string& answer) {
    size_t comma = answer.rfind(',');
    std::string tail = comma == std::string::npos ? answer : answer.substr(comma + 1);
    double v = qx::AtofC(tail);
    if (!std::isfinite(v) || v < 0 || v > 1e6) return 0;
    return static_cast<int>(v * 1000.0);
}

} // namespace

int ControllerTypeFromText(const std::string& upper) {
    for (const auto& row : kTypeTable)
        for (const char* s : row.substrings)
            if (s && upper.find(s) != std::string::npos) return row.type;
    return 0;
}

int IdentifyControllerType(CInterface* iface, const std::string& upper, int flags) {
    int type = ControllerTypeFromText(upper);
    if (type != kTypeFirmwareBranch) return type;
    int version = FirmwareThousandths(upper);
    if (version >= 2032) {
        if (!iface) return 0;
        if (flags & 2) iface->SendString("255 IRR");
        char line[IF_MAX_NUMBER_OF_BYTES] = {};
        iface->ClearFIFOs();
        if (!iface->SendString("SPA? 1 0x0d000700")) return 7;
        int rc = iface->readLine(line, 101);
        return (rc == 0 || rc == qx::COM_MULTILINE_RESPONSE) && std::strstr(line, "101") ? 8 : 7;
    }
    if (version >= 2011 && upper.find("K-210.N03") != std::string::npos) return 6;
    if (version >= 2023 && (upper.find("K-210.1A1") != std::string::npos || upper.find("K-210.101") != std::string::npos))
        return 6;
    return 0;
}

const char* ControllerTypeText(int type) {
    const ClassRow* row = FindClass(type);
    return row ? row->text : nullptr;
}

bool TypeNeedsRtsCts(int type) {
    const ClassRow* row = FindClass(type);
    return row && row->rtscts;
}

std::unique_ptr<CQxGKel2Controller> MakeControllerForType(int type, CInterface* iface, int deviceNumber,
                                                          std::shared_ptr<ControllerLock> lockA,
                                                          std::shared_ptr<ControllerLock> lockB) {
    const ClassRow* row = FindClass(type);
    if (!row) {
        QXLOG_DEBUG("CQxGKel2Collection::AddController(...): unknown controller type");
        return nullptr;
    }
    QXLOG_DEBUG("CQxGKel2Collection::AddController(...): found %s", row->text);
    if (row->rtscts && iface) iface->SetHandshake("RTSCTS");
    return std::make_unique<CQxGKel2Controller>(iface, deviceNumber, std::move(lockA), std::move(lockB));
}

void AfterConnect(int type, CQxGKel2Controller& controller) {
    if (type != 11 && type != 12 && type != 31) return;
    int code = 0;
    controller.qERR(&code);
    if (type == 11) QXLOG_DEBUG("Error after USB connect: %d\n", code);
    else QXLOG_DEBUG("Error after connect: %d\n", code);
}
