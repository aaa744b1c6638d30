// The error table: its size, the fixed texts, the code ranges, and the fallback text
// for codes it does not hold.
#include <gtest/gtest.h>
#include <climits>
#include <string>
#include <utility>
#include <vector>
#include "common/ErrorCodes.h"

namespace {

// One expected row: a code and the exact text ErrorText must return for it, with text pointing at
// a string literal in the table above.
struct FixedText {
    int code;
    const char* text;
};

// Every text that callers and documentation depend on, word for word.
const FixedText kFixedTexts[] = {
    {-10015, "One or more parameter definitions are not present in stage database. Please update QXSTAGES3.DB via QXUpdateTool. Missing parameters were ignored."},
    {-10014, "One or more parameters could not be set correctly on the controller."},
    {-10013, "Mismatch between number of parameters present in stage database and available in controller interface. Some parameters were ignored."},
    {-10012, "Mismatch between number of parameters present in stage database and available in controller interface. No parameters were set."},
    {-10011, "The version of QXSTAGES3.DB stage database is out of date. Please update via QXUpdateTool. No parameters were set."},
    {-10010, "Controller does not support all stage parameters stored in QX stage database. No parameters were set."},
    {-10009, "QX stage database: Stage has not been removed."},
    {-10008, "QX stage database: Stage has not been added."},
    {-10007, "QX stage database: Inconsistency between database and response to HPA?."},
    {-10006, "QX stage database: Response to HPA? contains unknown parameter IDs."},
    {-10005, "QX stage database: System already exists. Rename stage and try again."},
    {-10004, "QX stage database: Querying data failed."},
    {-10003, "QX stage database: Communication was interrupted (e.g. because database was deleted)."},
    {-10002, "QX stage database: Establishing the connection has failed."},
    {-10001, "QX stage database: Database does not contain the selected stage type for the connected controller."},
    {-10000, "QX stage database: String containing stage type and description has invalid format."},
    {-1115, "Call cancelled"},
    {-1114, "Sending MAC_DEF or receiving the response has failed."},
    {-1113, "Sending IDN? or receiving the response has failed."},
    {-1112, "Cannot determine actual end of travel range while platform is moving."},
    {-1111, "File has invalid signature"},
    {-1110, "File has no signature"},
    {-1108, "Error while performing CST: One or more parameters were not set correctly."},
    {-1107, "Response to SPA? could not be received."},
    {-1106, "Response to SEP? could not be received."},
    {-1098, "Response to SPA? could not be received."},
    {-1097, "HPA? response does not comply with KEL2 syntax."},
    {-1096, "Sending HPA? or receiving the response has failed."},
    {-1095, "Connection could not be reestablished after reboot."},
    {-1094, "A parameter could not be set while performing CST: CST was not performed (parameters remain unchanged)."},
    {-1093, "Switching off the servo mode has failed."},
    {-1092, "Change of command level has failed."},
    {-1091, "Wrong number of input arguments."},
    {-1090, "Communication error while reading KEL data"},
    {-1089, "Controller sent too many KEL data sets"},
    {-1088, "Controller sent too few KEL data sets"},
    {-1087, "command cancelled by user input."},
    {-1086, "Macro recording is not allowed in this mode of operation."},
    {-1084, "Length of data arrays is different."},
    {-1083, "A function argument has an unexpected datatype."},
    {-1082, "Timeout Error. Some lengthy operation did not finish within expected time."},
    {-1077, "Version of parameter DAT file does not match the required version. Current files are available at the manufacturer's web site"},
    {-1076, "The interface is currently locked by another function. Please try again later."},
    {-1055, "Invalid password"},
    {-1053, "The QxStages.dat database could not be found. This file is required to connect a stage with the CST command"},
    {-1049, "A stage name given to CST is not unique"},
    {-1046, "Not all axes could be referenced"},
    {-1041, "Parameter could not be set with SPA--parameter not defined for this controller!"},
    {-1040, "The version of the connected controller is invalid"},
    {-1037, "Selected stage does not exist"},
    {-1034, "DLL necessary to call function not loaded, or function not found in DLL"},
    {-1033, "Error from K-301 Controller"},
    {-1032, "The user cancelled a dialog"},
    {-1025, "Controller is (already) running a macro"},
    {-1024, "Motion error: position error too large, servo is switched off automatically"},
    {-1020, "Invalid parameter ID given to SPA or SPA?"},
    {-1017, "Invalid axis identifier"},
    {-1016, "Axis identifier is already in use by a connected stage"},
    {-1015, "One or more arguments given to function is invalid (empty string, index out of range, ...)"},
    {-1011, "Controller not in macro mode--command not valid unless macro mode active"},
    {-1010, "Controller is (already) in macro mode--command not valid in macro mode"},
    {-1009, "Internal error--could not start thread"},
    {-1008, "Controller is busy with some lengthy operation (e.g. reference move, fast scan algorithm)"},
    {-1005, "No manual control pad installed, calls to SMA and related commands are not allowed"},
    {-1004, "Controller sent unexpected response"},
    {-1001, "Unknown axis identifier"},
    {-62, "Host not found"},
    {-61, "Driver could not be opened (on Vista: run as administrator!)"},
    {-60, "No Device with this ID is present"},
    {-59, "Operation was interrupted by a nonblocked signal"},
    {-58, "Can't connect to peer"},
    {-57, "Connection terminated (by peer)"},
    {-56, "Socket not connected (or not valid)"},
    {-55, "Port is used by another socket"},
    {-54, "Socket not ready, you should call the function again"},
    {-53, "Checksum error in received data from COM port"},
    {-52, "Error while opening the COM port: was already open"},
    {-51, "FTDIUSB: other error"},
    {-50, "FTDIUSB: not supported"},
    {-49, "FTDIUSB: invalid arguments"},
    {-48, "FTDIUSB: EEPROM not programmed"},
    {-47, "FTDIUSB: EEPROM not present"},
    {-46, "FTDIUSB: EEPROM erase failed"},
    {-45, "FTDIUSB: EEPROM write failed"},
    {-44, "FTDIUSB: EEPROM read failed"},
    {-43, "FTDIUSB: failed to write device"},
    {-42, "FTDIUSB: device not opened for write"},
    {-41, "FTDIUSB: device not opened for erase"},
    {-40, "FTDIUSB: invalid baud rate"},
    {-39, "FTDIUSB: invalid parameter"},
    {-38, "FTDIUSB: insufficient resources"},
    {-37, "FTDIUSB: IO error"},
    {-36, "FTDIUSB: device not opened"},
    {-35, "FTDIUSB: device not found"},
    {-34, "FTDIUSB: invalid handle"},
    {-33, "A DLL or one of the required functions could not be loaded"},
    {-32, "Error dealing with internal system resources (events, threads, ...)"},
    {-31, "RS-232: Error configuring the COM port"},
    {-30, "RS-232: 5 data bits with 2 stop bits is an invalid combination, as is 6, 7, or 8 data bits with 1.5 stop bits"},
    {-29, "IEEE488: Address or board locked"},
    {-28, "IEEE488: Return buffer full"},
    {-27, "IEEE488: SRQ remains asserted"},
    {-26, "IEEE488: Serial poll-status byte lost"},
    {-25, "IEEE488: Command error during device call"},
    {-24, "IEEE488: File system operation error"},
    {-23, "IEEE488: No capability for intended operation"},
    {-22, "IEEE488: I/O operation started before previous operation completed"},
    {-21, "IEEE488: Error performing DMA"},
    {-20, "IEEE488: Interface board not found"},
    {-19, "IEEE488: I/O operation aborted"},
    {-18, "IEEE488: Function requires GPIB board to be SAC"},
    {-17, "IEEE488: Invalid argument to function call"},
    {-16, "IEEE488: Interface board not addressed correctly"},
    {-15, "IEEE488: Write function detected no listeners"},
    {-14, "IEEE488: Function requires GPIB board to be CIC"},
    {-13, "IEEE488: System error"},
    {-12, "Error while sending \"echoed\" data"},
    {-11, "Function not supported by this interface type"},
    {-10, "Event/message for notification could not be opened"},
    {-9, "There is no interface or DLL handle with the given ID"},
    {-8, "There are more lines waiting in buffer"},
    {-7, "Timeout error"},
    {-6, "Error while opening port"},
    {-5, "Buffer overflow"},
    {-4, "Not connected (no port with given ID open)"},
    {-3, "Error while receiving data"},
    {-2, "Error while sending data"},
    {-1, "Error during com operation (could not be specified)"},
    {0, "No error"},
    {1, "Parameter syntax error"},
    {2, "Unknown command"},
    {3, "Command length out of limits or command buffer overrun"},
    {5, "Unallowable move attempted on unreferenced axis, or move attempted with servo off"},
    {7, "Position out of limits"},
    {10, "Controller was stopped by command"},
    {15, "Invalid axis identifier"},
    {17, "Parameter out of range"},
    {23, "Illegal axis or channel"},
    {24, "Incorrect number of parameters"},
    {26, "Parameter missing"},
    {54, "Unknown parameter"},
    {56, "Password invalid"},
    {60, "Protected Param: current Command Level (CCL) too low"},
    {73, "Motion commands are not allowed when wave generator output is active; use WGO to disable generator output"},
    {100, "QX LabVIEW driver reports error. See source control for details."},
    {204, "QX internal error code 204"},
    {215, "The connection between controller and stage may be broken"},
    {307, "Timeout while receiving command"},
    {555, "BasMac: unknown controller error"},
    {733, "Fieldbus is active and is blocking KEL control commands"},
    {1000, "Too many nested macros"},
    {1005, "Controller is busy with some lengthy operation (e.g. reference move, fast scan algorithm)"},
    {1008, "Controller is (already) running a macro"},
    {1090, "There are too many open tcpip connections"},
    {2000, "Controller already has a serial number"},
    {5100, "Common error in Gradus firmware module"},
    {6005, "Overflow of absolute sensor position"},
};

// The table's codes as inclusive ranges; together they make up every row.
const std::pair<int, int> kRanges[] = {
    {-10015, -10000}, {-1116, -1001}, {-62, -1},   {0, 100},     {200, 221},   {230, 233},
    {301, 311},       {400, 406},     {500, 509},  {530, 533},   {536, 537},   {539, 540},
    {542, 549},       {551, 559},     {601, 604},  {606, 609},   {650, 658},   {700, 700},
    {710, 710},       {715, 720},     {725, 725},  {731, 733},   {1000, 1012}, {1024, 1025},
    {1063, 1066},     {1071, 1073},   {1090, 1090}, {2000, 2000}, {4000, 4009}, {5000, 5006},
    {5100, 5104},     {5200, 5200},   {5300, 5301}, {6000, 6005},
};

// Builds the fallback text expected for a code outside the table; std::to_string keeps the sign,
// so -9999 gives "Unknown Error - number -9999", and INT_MIN formats without overflow.
std::string Unknown(int code) { return "Unknown Error - number " + std::to_string(code); }

// Walks every code of every range and requires it to be known and to have its own text. The 34
// ranges add up to 458 codes, matching ErrorTableSize; for example -10015..-10000 adds 16 and
// 0..100 adds 101. The count only works because the ranges are sorted and disjoint: an overlap
// would count a code twice and break the final equality.
TEST(ErrorTable, HasAllRows) {
    EXPECT_EQ(qx::ErrorTableSize(), 458);
    int inRanges = 0;
    // Each pair is inclusive because the inner loop runs while code <= last, so {700, 700} yields
    // exactly one code and {-62, -1} yields 62.
    for (const auto& [first, last] : kRanges) {
        for (int code = first; code <= last; ++code) {
            ++inRanges;
            // Knowing a code and giving it text are checked separately, so the membership test and
            // the text lookup must agree on every row.
            EXPECT_TRUE(qx::IsKnownErrorCode(code)) << code;
            const std::string text = qx::ErrorText(code);
            // A non-empty text that differs from the fallback shows the code is served from its
            // own row rather than by the unknown-code path.
            EXPECT_FALSE(text.empty()) << code;
            EXPECT_NE(text, Unknown(code)) << code;
        }
    }
    // The ranges hold exactly the rows, so no row lies outside them.
    EXPECT_EQ(inRanges, qx::ErrorTableSize());
}

// Each row's text must match in full, so one changed word, space or punctuation mark fails. The
// table repeats texts under different codes: -1107 and -1098 both read "Response to SPA? could not
// be received.", and -1017 and 15 both read "Invalid axis identifier". A text therefore does not
// identify one code.
TEST(ErrorTable, FixedTextsWordForWord) {
    // Streaming row.code into the failure message names the code whose text differs.
    for (const FixedText& row : kFixedTexts) EXPECT_EQ(qx::ErrorText(row.code), row.text) << row.code;
}

// Codes 1063–1066 and 1071–1073 and their negatives must give the same text. Both signs lie inside
// the ranges above, with -1116..-1001 covering the negatives, so this checks that the paired rows
// agree rather than that they exist.
TEST(ErrorTable, LibraryProfileCodesMirrorControllerCodes) {
    for (int code : {1063, 1064, 1065, 1066, 1071, 1072, 1073})
        EXPECT_EQ(qx::ErrorText(-code), qx::ErrorText(code)) << code;
}

// Each code sits just outside a range or in a gap between two. 101 and 199 border 0..100 and
// 200..221. 535, 538 and 541 fill the one-code gaps among the 530s ranges, and 605 lies between
// 601..604 and 606..609. -1000 is one above -1001, and -1117, -63 and -10016 are each one below
// their range. INT_MAX and INT_MIN test the extremes of the fallback formatting.
TEST(ErrorTable, CodesOutsideTheTableGiveUnknownText) {
    for (int code : {101, 199, 222, 229, 234, 300, 312, 535, 538, 541, 550, 605, 1013, 1067, 1070,
                     4010, 6006, -1000, -1117, -63, -9999, -10016, 123456, INT_MAX, INT_MIN}) {
        // An unknown code must be reported as not known and must still get the fallback text,
        // never an empty string or another row's text.
        EXPECT_FALSE(qx::IsKnownErrorCode(code)) << code;
        EXPECT_EQ(qx::ErrorText(code), Unknown(code)) << code;
    }
    // Spelled-out literals pin the fallback format on their own, so changing Unknown and the
    // library the same way would still be caught.
    EXPECT_EQ(qx::ErrorText(123456), "Unknown Error - number 123456");
    EXPECT_EQ(qx::ErrorText(-9999), "Unknown Error - number -9999");
}

// Named constants are checked through their texts, not their numbers, so each must point at the
// row carrying that wording whatever value it holds.
TEST(ErrorTable, NamedCodesMatchTheirRows) {
    const std::vector<std::pair<int, const char*>> named = {
        {qx::COM_TIMEOUT, "Timeout error"},
        {qx::COM_INVALID_ID, "There is no interface or DLL handle with the given ID"},
        {qx::QX_UNEXPECTED_RESPONSE, "Controller sent unexpected response"},
        {qx::QX_INVALID_ARGUMENT,
         "One or more arguments given to function is invalid (empty string, index out of range, ...)"},
        {qx::QX_TIMEOUT_LENGTHY, "Timeout Error. Some lengthy operation did not finish within expected time."},
        {qx::QX_CNTR_PARAM_SYNTAX, "Parameter syntax error"},
        {qx::QX_CNTR_UNKNOWN_COMMAND, "Unknown command"},
        {qx::QX_CNTR_STOP, "Controller was stopped by command"},
    };
    // Structured bindings unpack each pair, and the code is streamed into the failure so a
    // mismatch names which constant's row differs.
    for (const auto& [code, text] : named) EXPECT_EQ(qx::ErrorText(code), text) << code;
}

} // namespace
