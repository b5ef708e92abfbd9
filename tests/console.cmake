# The console test runs the two programs in a console window of its own (Windows only).
if(WIN32 AND TARGET platform_console_test)
  add_dependencies(platform_console_test notes_cli wx_qr_login_program)
endif()
