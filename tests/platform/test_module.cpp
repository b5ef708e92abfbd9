// A loadable module for the module loader's test.
extern "C" {

#if defined(_WIN32)
#define ZT_EXPORT __declspec(dllexport)
#else
#define ZT_EXPORT __attribute__((visibility("default")))
#endif

ZT_EXPORT int zt_test_module_answer() { return 42; }

ZT_EXPORT int zt_test_module_counter = 0;

ZT_EXPORT int zt_test_module_bump() { return ++zt_test_module_counter; }
}
