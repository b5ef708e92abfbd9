# The sign-in pages in a real browser: node runs the suites in tests/browser/, which drive Debian's
# headless Chromium through playwright-core (both installed by scripts/setup). Linux builds only:
# the Windows leg runs its programs under Wine, where no browser runs.
if(NOT WIN32 AND TARGET wx_qr_login_program AND TARGET notes_cli)
  find_program(ZT_NODE node)
  if(NOT ZT_NODE)
    set(ZT_NODE node)  # the test then fails, naming the missing program
  endif()
  set(_zt_browser_dir ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  foreach(_zt_suite qr_signin desktop_signin)
    add_test(NAME browser_${_zt_suite}
      COMMAND ${ZT_NODE} --test --test-reporter=tap ${_zt_browser_dir}/${_zt_suite}.test.mjs
      WORKING_DIRECTORY ${_zt_browser_dir})
    set_tests_properties(browser_${_zt_suite} PROPERTIES TIMEOUT 300
      ENVIRONMENT "ZT_WX_QR_LOGIN=$<TARGET_FILE:wx_qr_login_program>;ZT_NOTES_CLI=$<TARGET_FILE:notes_cli>")
  endforeach()
endif()
