# The browser sign-in adapter; it finds and loads the sign-in package module at start.
zt_library(desk_signin SOURCES desk_signin.cpp
  DEPS host_app_dirs signin_config host_env_settings wx_qr_login zt_platform)
# Building anything that uses the adapter builds the package it loads.
add_dependencies(desk_signin ztr_desk_signin)
if(ZT_BUILD_TESTS)
  # Plays the user's browser in the sign-in tests (started through BROWSER).
  add_executable(fake_browser ${PROJECT_SOURCE_DIR}/tests/fake_browser.cpp)
  target_link_libraries(fake_browser PRIVATE zt_platform)
  zt_test(desk_signin_test SOURCES ${PROJECT_SOURCE_DIR}/tests/desk_signin_test.cpp
    DEPS desk_signin proof_keys)
  if(TARGET desk_signin_test)
    add_dependencies(desk_signin_test fake_browser)
  endif()
endif()
