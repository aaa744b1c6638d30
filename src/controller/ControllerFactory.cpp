/*
 * Turns an identification answer into a controller object in two table steps: kTypeTable maps
 * substrings of the upper-cased answer to a type number, and kClassTable maps that number to a log
 * text, an RTS/CTS flag and a factory function. The K-210 branch takes its type from the firmware
 * version after the last comma and, from version 2.032 on, from a parameter query sent over the
 * interface. MakeControllerForType sets the handshake before it builds the object and then stamps
 * the type on it; AfterConnect reads the error state of three models.
 */
#include "controller/ControllerFactory.h"

#include <cmath>
#include <cstring>

#include "common/QXString.h"
#include "controller/models/ModelControllers.h"
#include "interfaces/Exchange.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"

namespace {

// kTypeTable returns this value, but kClassTable has no row for it; IdentifyControllerType must
// turn it into 0, 6, 7 or 8.
constexpr int kTypeFirmwareBranch = -210;

struct TypeRow {
    // Slots that a row leaves unset are null, and ControllerTypeFromText skips them; the longest
    // row uses 11 of the 12.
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

using MakeFn = std::unique_ptr<CQxGKel2Controller> (*)(std::shared_ptr<CInterface>, int, std::shared_ptr<ControllerLock>,
                                                      std::shared_ptr<ControllerLock>);

// One instantiation per class gives each table row a plain function pointer with a single
// signature.
template <class T>
std::unique_ptr<CQxGKel2Controller> Make(std::shared_ptr<CInterface> iface, int device, std::shared_ptr<ControllerLock> a,
                                         std::shared_ptr<ControllerLock> b) {
    return std::make_unique<T>(iface, device, std::move(a), std::move(b));
}

struct ClassRow {
    int type;
    const char* text;
    bool rtscts;
    MakeFn make;
};

// Several types share a class (14 and 26, 19 and 34, 37 and 40, 41 and 42). A type without a row
// here, such as 35 or 38, which kTypeTable can return, yields null from MakeControllerForType.
const ClassRow kClassTable[] = {
    {6, "K-210.NO3 Controller", true, &Make<CK210Kel2Controller_2_11>},
    {7, "K-208 2.032 Controller", true, &Make<CK210Kel2Controller_2_032>},
    {8, "K-208.1O1 Controller", true, &Make<CK210Kel2Controller_2_032__101>},
    {9, "K-206 Controller", true, &Make<CK206Kel2Controller_0_000>},
    {10, "K-104 Controller", false, &Make<CK104_KEL2_Controller>},
    {11, "K-212 Controller", false, &Make<CK212_KEL2_Controller>},
    {12, "K-201 Controller", true, &Make<CK201Kel2Controller_0_000>},
    {13, "K-103 Controller", false, &Make<CK103_KEL2_Controller>},
    {14, "K-203 Controller", true, &Make<CK203Kel2Controller_0_000>},
    {15, "K-205 Controller", true, &Make<CK205Kel2Controller_0_000>},
    {17, "K-208 Controller", true, &Make<CK208Kel2Controller_0_000>},
    {18, "K-204 Controller", true, &Make<CK204Kel2Controller_0_000>},
    {19, "KEL2 Hexapod Controller", true, &Make<CHexapodKel2Controller_0_000>},
    {20, "K-102 Controller", false, &Make<CK102_KEL2_Controller>},
    {21, "K-105 Controller", false, &Make<CK105_KEL2_Controller>},
    {22, "K-213 Controller", false, &Make<CK213_KEL2_Controller>},
    {23, "K-214 Controller", false, &Make<CK214_KEL2_Controller>},
    {24, "K211 device", false, &Make<CnK211_KEL2_Controller>},
    {25, "K-101 Controller", false, &Make<CK101_KEL2_Controller>},
    {26, "K-203K006 Controller", false, &Make<CK203Kel2Controller_0_000>},
    {27, "K-207 Controller", true, &Make<CK207Kel2Controller_0_000>},
    {28, "K-108 Controller", false, &Make<CnK108x_KEL2_Controller>},
    {29, "K-216 Controller", false, &Make<CnK216_KEL2_Controller>},
    {30, "K107 device", false, &Make<CnK107_KEL2_Controller>},
    {31, "K-202 Controller", true, &Make<CK202Kel2Controller_0_000>},
    {32, "K-106 Controller", false, &Make<CnK106_KEL2_Controller>},
    {33, "K209 Controller", false, &Make<QX::QX_KEL2_DLL::CnK209Kel2Controller>},
    {34, "K-109, create KEL2 Hexapod Controller instance", true, &Make<CHexapodKel2Controller_0_000>},
    {36, "K-215 Controller, create instance of K-215", false, &Make<CnK215KEL2Controller>},
    {37, "K-217 Controller, create instance of K-216", false, &Make<QX_TI_DSP_KEL2_Controller>},
    {39, "K501 Controller", false, &Make<CQX_KEL2_ModFirmware>},
    {40, "K-219 Controller, create instance of K-219", false, &Make<QX_TI_DSP_KEL2_Controller>},
    {41, "K-218B0203 device", false, &Make<CQxGKel2Controller>},
    {42, "K000 device", false, &Make<CQxGKel2Controller>},
};

// Linear search; the first row with the type wins.
const ClassRow* FindClass(int type) {
    for (const auto& row : kClassTable)
        if (row.type == type) return &row;
    return nullptr;
}

// Firmware version from the text after the last comma, kept to three decimals.
int FirmwareThousandths(const std::string& answer) {
    size_t comma = answer.rfind(',');
    // Without a comma, the whole answer is read as the version.
    std::string tail = comma == std::string::npos ? answer : answer.substr(comma + 1);
    double v = qx::AtofC(tail);
    // 0 falls below every version threshold, so an unreadable version ends in type 0.
    if (!std::isfinite(v) || v < 0 || v > 1e6) return 0;
    // A small margin so that "2.032" (2031.99999... in binary) counts as 2.032.
    return static_cast<int>(v * 1000.0 + 1e-6);
}

} // namespace

// Rows are tried in table order and the first row with any matching substring wins, wherever that
// substring sits in the answer: "K-203K006" comes before "K-203", so the K006 variant gets 26, not
// 14.
int ControllerTypeFromText(const std::string& upper) {
    for (const auto& row : kTypeTable)
        for (const char* s : row.substrings)
            if (s && upper.find(s) != std::string::npos) return row.type;
    return 0;
}

int IdentifyControllerType(CInterface* iface, const std::string& upper, int flags) {
    int type = ControllerTypeFromText(upper);
    // Every result other than the K-210 marker, 0 included, is final.
    if (type != kTypeFirmwareBranch) return type;
    int version = FirmwareThousandths(upper);
    if (version >= 2032) {
        if (!iface) return 0;
        // Bit 2 of flags sends "255 IRR" before the question.
        if (flags & 2) iface->SendString("255 IRR");
        char line[IF_MAX_NUMBER_OF_BYTES] = {};
        // If the link cannot be prepared, no question is sent and the result is 7.
        if (!iface->PrepareForCommand()) return 7;
        // 8 only when the ask returns 0 and the first answer line contains "101"; any failure or
        // other answer gives 7. Example: version 2.032 and an answer "...,101" gives 8.
        return qx::link::AskFirstLine(*iface, "SPA? 1 0x0d000700", line, 101) == 0 && std::strstr(line, "101") ? 8 : 7;
    }
    // Below 2.032 the model text decides: "K-210.N03" from 2.011 on, "K-210.1A1" or "K-210.101"
    // from 2.023 on; for example version 2.020 with "K-210.1A1" gives 0.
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

std::unique_ptr<CQxGKel2Controller> MakeControllerForType(int type, std::shared_ptr<CInterface> iface, int deviceNumber,
                                                          std::shared_ptr<ControllerLock> lockA,
                                                          std::shared_ptr<ControllerLock> lockB) {
    const ClassRow* row = FindClass(type);
    if (!row) {
        QXLOG_DEBUG("CQxGKel2Collection::AddController(...): unknown controller type");
        return nullptr;
    }
    QXLOG_DEBUG("CQxGKel2Collection::AddController(...): found %s", row->text);
    // The handshake is set before the constructor runs, so the object is built on a link that
    // already uses RTS/CTS.
    if (row->rtscts && iface) iface->SetHandshake("RTSCTS");
    // make_unique throws rather than returning null, so the result is used without a check.
    std::unique_ptr<CQxGKel2Controller> controller = row->make(iface, deviceNumber, std::move(lockA), std::move(lockB));
    controller->SetControllerType(type);
    return controller;
}

void AfterConnect(int type, CQxGKel2Controller& controller) {
    // Only types 11, 12 and 31 ask; every other type returns here.
    if (type != 11 && type != 12 && type != 31) return;
    int code = 0;
    // code starts at 0, so 0 is what gets logged if qERR does not write it.
    controller.qERR(&code);
    if (type == 11) QXLOG_DEBUG("Error after USB connect: %d\n", code);
    else QXLOG_DEBUG("Error after connect: %d\n", code);
}
