# The QR-code sign-in deliverable, which also owns the shared token store.
file(GLOB ZT_WX_QR_LOGIN_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/token_store.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wx_qr_login_*.cpp)
zt_library(wx_qr_login SOURCES ${ZT_WX_QR_LOGIN_SOURCES} DEPS zt_platform)
zt_test(token_store_test SOURCES ${PROJECT_SOURCE_DIR}/tests/token_store_test.cpp DEPS wx_qr_login)
