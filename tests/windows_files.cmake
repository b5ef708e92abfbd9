# Windows only: files that another program holds for a moment, and names that start with a
# device name, through the files layer, the token store and the built driver.
if(WIN32)
  zt_test(windows_files_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows_files_test.cpp DEPS wx_qr_login)
  if(TARGET windows_files_test)
    add_dependencies(windows_files_test zt_file_holder notes_cli fake_browser)
  endif()
endif()
