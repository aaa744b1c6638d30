/* A program as a user writes it, linked against the shared library: connects to the controller
   at 127.0.0.1:<port> and runs the stage-file operations given as words ("add <file>",
   "remove <name>", "vst"), one output line each: "<operation> <result> <error>[ <stages>]",
   the stage list with '|' for its line ends. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QX_KEL2_DLL.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int id = QX_ConnectTCPIP("127.0.0.1", atoi(argv[1]));
    if (id < 0) return 3;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "vst") == 0) {
            char list[4096] = "";
            int ok = QX_qVST(id, list, sizeof list);
            for (char* p = list; *p; ++p)
                if (*p == '\n') *p = '|';
            printf("vst %d %d %s\n", ok, QX_GetError(id), list);
        } else if (i + 1 < argc && strcmp(argv[i], "add") == 0) {
            int ok = QX_AddStage(id, argv[i + 1]);
            printf("add %d %d\n", ok, QX_GetError(id));
            ++i;
        } else if (i + 1 < argc && strcmp(argv[i], "remove") == 0) {
            int ok = QX_RemoveStage(id, argv[i + 1]);
            printf("remove %d %d\n", ok, QX_GetError(id));
            ++i;
        } else {
            return 4;
        }
        fflush(stdout);
    }
    QX_CloseConnection(id);
    return 0;
}
