// A shared library needed by zt_test_module_needs_dep.
#if defined(_WIN32)
#define ZT_EXPORT __declspec(dllexport)
#else
#define ZT_EXPORT __attribute__((visibility("default")))
#endif

extern "C" ZT_EXPORT int zt_test_dep_value() { return 7; }
