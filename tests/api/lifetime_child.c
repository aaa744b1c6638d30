/* A program as a user writes it, linked against the shared library: connects, asks one
   position, and exits without closing (the library's unload closes the connection). */
#include <stdio.h>
#include <stdlib.h>

#include "QX_KEL2_DLL.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int id = QX_ConnectTCPIP("127.0.0.1", atoi(argv[1]));
    if (id < 0) return 3;
    double position[1] = {0};
    if (!QX_qPOS(id, "1", position)) return 4;
    return 0;
}
