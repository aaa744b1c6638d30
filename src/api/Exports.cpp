// The generated exports: one per row of the command table that has a shape or a pattern.
#include "api/ExportFrames.h"
#include "commands/KelRowProperties.h"
#include "commands/KelShapes.h"

using namespace qx::api;

// Builds the Op each frame calls: a generic lambda that passes the frame's staged arguments
// unchanged to the controller member of the same name, so one macro serves every shape.
#define KEL_OPERATION(Name) [](CQxGKel2Controller& c, auto... a) { return c.Name(a...); }

// One export per table row: KEL_CPC_##Shape supplies the parameter list and KEL_CAC_##Shape
// forwards it to the frame named Shape. The outer Guarded also covers the timer, and kTimer is
// fixed at compile time: rows without TIMED_IN_TRACE get a null label, so ScopeTimer logs nothing.
#define KEL_CMD(Shape, Name, Wire, Purpose, ...)                                                 \
    QX_EXPORT BOOL QX_STDCALL QX_##Name(int ID KEL_CPC_##Shape) {                          \
        return Guarded(FALSE, [&] {                                                         \
            constexpr const char* kTimer =                                                  \
                KEL_ROW_PROPERTIES(__VA_ARGS__) & qx::rows::TIMED_IN_TRACE ? "QX_S_" #Name : nullptr; \
            [[maybe_unused]] ScopeTimer timer(kTimer);                                      \
            return frames::Shape(ID, KEL_OPERATION(Name) KEL_CAC_##Shape);                 \
        });                                                                                 \
    }
// Fixed patterns: the export checks the text arguments and formats the line.
#define KEL_FORMATTED(Name, Wire, Args, Pattern, ...)                                       \
    if (!qx::shapes::AllTextArgsOk(KEL_UNPAREN Args)) return c.SetError(qx::QX_INVALID_ARGUMENT), false; \
    std::string line = std::string(Wire) + qx::shapes::FormatC(Pattern, KEL_UNPAREN Args);  \
    __VA_ARGS__
// Text arguments are checked before anything is formatted. A refused one records
// QX_INVALID_ARGUMENT and fails without calling the controller; otherwise the controller gets Wire
// followed by the Pattern-formatted arguments.
#define KEL_FMT(Name, Wire, Params, Args, Pattern, Purpose)                                 \
    QX_EXPORT BOOL QX_STDCALL QX_##Name(int ID, KEL_UNPAREN Params) {                      \
        return WithController(ID, [&](CQxGKel2Controller& c) {                              \
            KEL_FORMATTED(Name, Wire, Args, Pattern, return c.Name(line););                 \
        });                                                                                 \
    }
// Same as KEL_FMT, but the caller's answer buffer and its size go to the controller unchanged.
#define KEL_FMTQ(Name, Wire, Params, Args, Pattern, Purpose)                                \
    QX_EXPORT BOOL QX_STDCALL QX_##Name(int ID, KEL_UNPAREN Params, char* szBuffer, int iBufferSize) { \
        return WithController(ID, [&](CQxGKel2Controller& c) {                              \
            KEL_FORMATTED(Name, Wire, Args, Pattern, return c.Name(line, szBuffer, iBufferSize);); \
        });                                                                                 \
    }
// A negative count fails, and so does a positive count with a NULL array. A count of 0 with NULL
// is accepted and sends the line unchanged. Otherwise each value is appended after one space,
// formatted by FormatDouble12g.
#define KEL_FMTV(Name, Wire, Params, Args, Pattern, Purpose)                                \
    QX_EXPORT BOOL QX_STDCALL QX_##Name(int ID, KEL_UNPAREN Params, const double* pdValues, int iNrValues) { \
        return WithController(ID, [&](CQxGKel2Controller& c) {                              \
            KEL_FORMATTED(Name, Wire, Args, Pattern,                                         \
                if (iNrValues < 0 || (iNrValues > 0 && !pdValues)) return c.SetError(qx::QX_INVALID_ARGUMENT), false; \
                for (int i = 0; i < iNrValues; ++i) line += " " + qx::FormatDouble12g(pdValues[i]); \
                return c.Name(line););                                                       \
        });                                                                                 \
    }
using qx::shapes::WaveAppendWord;
#include "commands/KelCommands.def"
