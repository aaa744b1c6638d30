#ifndef QX_KEL2_DLL_H
#define QX_KEL2_DLL_H
#ifdef __cplusplus
extern "C" {
#endif
typedef int BOOL;
#ifdef __cplusplus
}
#endif
#endif
