// Properties of a row of the command table (the optional last column of KEL_CMD in
// commands/KelCommands.def). Shared code asks a row for a property; it never compares
// command words.
#pragma once

namespace qx::rows {

enum Property : unsigned {
    // Acted on by the row's shape (controller/ShapeOps.h): each exchange of the query also
    // goes to the message log.
    FEEDS_MESSAGE_LOG = 1u << 0,
    // Acted on by the export (api/Exports.cpp): the export writes "QX_S_<Name> - start <ms>"
    // and "QX_S_<Name> - end <ms> (<duration>)" to the trace at DEBUG.
    TIMED_IN_TRACE = 1u << 1,
};
// The properties a shape acts on (the others belong to the export).
inline constexpr unsigned kShapeProperties = FEEDS_MESSAGE_LOG;

} // namespace qx::rows

// The properties column of a row as one value: 0 for none, else the names joined by '|'.
#define KEL_ROW_PROPERTIES(...) ([] { using namespace qx::rows; return 0u __VA_OPT__(| (__VA_ARGS__)); }())
