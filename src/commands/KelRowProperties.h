// Properties of a row of the command table (the optional last column of KEL_CMD in
// commands/KelCommands.def). Shared code asks a row for a property; it never compares
// command words.
#pragma once

namespace qx::rows {

enum Property : unsigned {
    FEEDS_MESSAGE_LOG = 1u << 0,   // each exchange of the query also goes to the message log
};

} // namespace qx::rows

// The properties column of a row as one value: 0 for none, else the names joined by '|'.
#define KEL_ROW_PROPERTIES(...) ([] { using namespace qx::rows; return 0u __VA_OPT__(| (__VA_ARGS__)); }())
