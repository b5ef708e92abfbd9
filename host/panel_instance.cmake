# Panel single-instance stand-in: the token-saved notice of the QR-code sign-in.
zt_library(host_panel_instance SOURCES panel_instance.cpp)
