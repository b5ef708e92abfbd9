// A loadable module that needs another shared library (zt_test_module_dep).
#if defined(_WIN32)
#define ZT_EXPORT __declspec(dllexport)
#define ZT_IMPORT __declspec(dllimport)
#else
#define ZT_EXPORT __attribute__((visibility("default")))
#define ZT_IMPORT
#endif

extern "C" ZT_IMPORT int zt_test_dep_value();

extern "C" ZT_EXPORT int zt_test_module_dep_value() { return zt_test_dep_value() * 6; }
