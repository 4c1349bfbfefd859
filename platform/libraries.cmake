# System libraries behind the platform layers (Debian packages installed by scripts/setup).
pkg_check_modules(PLATFORM_LIBS REQUIRED IMPORTED_TARGET
  avahi-client libsecret-1 libpipewire-0.3 alsa libqrencode libpcre2-8
  libpng libtiff-4 libjpeg)
target_link_libraries(tazu_platform PUBLIC PkgConfig::PLATFORM_LIBS ${CMAKE_DL_LIBS})
# FFmpeg, libcurl and libpulse are opened with the dynamic loader on first use (platform/loader/):
# only their headers here, so that starting the program does not map them and their trees of
# dependencies.
pkg_check_modules(LAZY_LIBS REQUIRED libavformat libavcodec libavutil libswresample libswscale libcurl libpulse)
target_include_directories(tazu_platform SYSTEM PUBLIC ${LAZY_LIBS_INCLUDE_DIRS})
