// Every export of the command table, handed to a visitor with what the table says of it:
// visit(name, &QX_<name>, ret, params), where ret and params spell a hand-written export's
// return type and parameter list and are null for the exports generated from a row.
#pragma once

#include "QX_KEL2_DLL.h"

namespace export_table {

template <class Visit>
void ForEachExport(Visit&& visit) {
#undef KEL_CMD
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV
#undef KEL_OWN
#define KEL_CMD(Shape, Name, Wire, Purpose, ...) visit(#Name, &QX_##Name, nullptr, nullptr);
#define KEL_FMT(Name, Wire, Params, Args, Pattern, Purpose) visit(#Name, &QX_##Name, nullptr, nullptr);
#define KEL_FMTQ(Name, Wire, Params, Args, Pattern, Purpose) visit(#Name, &QX_##Name, nullptr, nullptr);
#define KEL_FMTV(Name, Wire, Params, Args, Pattern, Purpose) visit(#Name, &QX_##Name, nullptr, nullptr);
#define KEL_OWN(Ret, Name, Params, Purpose) visit(#Name, &QX_##Name, #Ret, #Params);
#include "commands/KelCommands.def"
#undef KEL_CMD
#undef KEL_FMT
#undef KEL_FMTQ
#undef KEL_FMTV
#undef KEL_OWN
}

}  // namespace export_table
