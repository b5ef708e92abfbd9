# The Windows programs and the sign-in module import system DLLs only: a DLL of ours or of a
# third party beside the CAD program could clash with the libraries the CAD program bundles.
if(WIN32 AND ZT_BUILD_TESTS)
  find_program(ZT_OBJDUMP NAMES ${ZT_MINGW_TRIPLE}-objdump x86_64-w64-mingw32-objdump REQUIRED)
  add_test(NAME windows_system_imports_only
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${ZT_OBJDUMP}
      "-DFILES=$<TARGET_FILE:notes_cli>;$<TARGET_FILE:wx_qr_login_program>;$<TARGET_FILE:ztr_desk_signin>"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/windows_imports_check.cmake)
endif()
