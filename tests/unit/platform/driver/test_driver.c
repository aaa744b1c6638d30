/* A driver library double for the loading tests: two functions and a load counter. */
static int g_loads;

__attribute__((constructor)) static void counted(void) { ++g_loads; }

__attribute__((visibility("default"))) int qx_test_add(int a, int b) { return a + b; }
__attribute__((visibility("default"))) int qx_test_loads(void) { return g_loads; }
