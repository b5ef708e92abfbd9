# Stand-ins for the surrounding application's settings and directories modules.
zt_library(host_env_settings SOURCES env_settings.cpp DEPS zt_platform PkgConfig::TOMLPP)
zt_library(host_app_dirs SOURCES app_dirs.cpp DEPS host_env_settings)
zt_test(host_test SOURCES ${PROJECT_SOURCE_DIR}/tests/host_test.cpp DEPS host_app_dirs)
