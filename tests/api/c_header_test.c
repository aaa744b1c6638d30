/*
 * Compiles the public header as plain C; the program itself does nothing.
 */
#include "QX_KEL2_DLL.h"
int main(void) { return 0; }
