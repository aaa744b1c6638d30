// The public header as a C++ program sees it.
#include "QX_KEL2_DLL.h"

#include <cstring>

int main() {
    char text[32];
    return (QX_TranslateError(-1004, text, sizeof text) == FALSE &&
            QX_TranslateError(0, text, sizeof text) == TRUE && std::strcmp(text, "No error") == 0) ? 0 : 1;
}
