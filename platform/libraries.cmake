# System libraries behind the platform layers (Debian packages installed by scripts/setup).
pkg_check_modules(PLATFORM_LIBS REQUIRED IMPORTED_TARGET
  avahi-client libsecret-1 libpulse libpipewire-0.3 alsa libqrencode libcurl libpcre2-8
  libavformat libavcodec libavutil libswresample libswscale libpng libtiff-4 libjpeg)
target_link_libraries(tazu_platform PUBLIC PkgConfig::PLATFORM_LIBS ${CMAKE_DL_LIBS})
