// The 32-bit BOOL of the C interface, as the public header defines it.
#pragma once
typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
