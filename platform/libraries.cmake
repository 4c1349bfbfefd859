# System libraries behind the platform layers (Debian packages installed by scripts/setup).
pkg_check_modules(PLATFORM_LIBS REQUIRED IMPORTED_TARGET
  avahi-client libsecret-1 libpulse libpipewire-0.3 alsa libqrencode libcurl libpcre2-8
  libpng libtiff-4 libjpeg)
target_link_libraries(tazu_platform PUBLIC PkgConfig::PLATFORM_LIBS ${CMAKE_DL_LIBS})
# FFmpeg is opened with the dynamic loader on first use (platform/media/Libav.hpp): only its headers
# here, so that starting the program does not map it and its tree of dependencies.
pkg_check_modules(LIBAV REQUIRED libavformat libavcodec libavutil libswresample libswscale)
target_include_directories(tazu_platform SYSTEM PUBLIC ${LIBAV_INCLUDE_DIRS})
