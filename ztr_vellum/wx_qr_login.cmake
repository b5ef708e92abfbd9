# The QR-code sign-in deliverable, which also owns the shared token store. The library holds
# everything but the program's entry point (wx_qr_login_main.cpp), which only the program has.
file(GLOB ZT_WX_QR_LOGIN_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/token_store.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wx_qr_login_*.cpp)
list(FILTER ZT_WX_QR_LOGIN_SOURCES EXCLUDE REGEX "wx_qr_login_main\\.cpp$")
zt_library(wx_qr_login SOURCES ${ZT_WX_QR_LOGIN_SOURCES} DEPS zt_platform host_panel_instance)
zt_test(token_store_test SOURCES ${PROJECT_SOURCE_DIR}/tests/token_store_test.cpp DEPS wx_qr_login)
if(ZT_BUILD_TESTS)
  # Another process sharing the token file, for the store's tests.
  add_executable(token_store_writer ${PROJECT_SOURCE_DIR}/tests/token_store_writer.cpp)
  target_link_libraries(token_store_writer PRIVATE wx_qr_login)
  add_dependencies(token_store_test token_store_writer)
endif()

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/wx_qr_login_main.cpp)
  add_executable(wx_qr_login_program wx_qr_login_main.cpp)
  set_target_properties(wx_qr_login_program PROPERTIES OUTPUT_NAME wx_qr_login)
  target_link_libraries(wx_qr_login_program PRIVATE wx_qr_login)
endif()

if(ZT_BUILD_TESTS)
  # Plays the user's browser in the tests: loads the sign-in page and posts a code like the
  # bridge page would.
  add_executable(wx_fake_browser ${PROJECT_SOURCE_DIR}/tests/wx_fake_browser.cpp)
  target_link_libraries(wx_fake_browser PRIVATE zt_platform)
  zt_test(wx_qr_login_test SOURCES ${PROJECT_SOURCE_DIR}/tests/wx_qr_login_test.cpp
    DEPS wx_qr_login host_panel_instance)
  if(TARGET wx_fake_browser AND TARGET wx_qr_login_test)
    add_dependencies(wx_qr_login_test wx_fake_browser)
  endif()
  zt_test(wx_qr_login_program_test SOURCES ${PROJECT_SOURCE_DIR}/tests/wx_qr_login_program_test.cpp
    DEPS wx_qr_login)
  if(TARGET wx_qr_login_program_test AND TARGET wx_qr_login_program)
    add_dependencies(wx_qr_login_program_test wx_qr_login_program wx_fake_browser)
  endif()
endif()
