# The distribution's hardening flags (what Debian's dpkg-buildflags gives a package), for every
# Linux build: fortified C library calls in optimised builds, stack canaries, format strings
# that cannot come from outside, and position-independent executables whose relocations are
# read-only and resolved at start-up. tests/check_hardening.sh checks that they took.
if(NOT GATEWAYSIM_HARDEN OR NOT GATEWAYSIM_LINUX)
  return()
endif()
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# Fortification needs the optimiser, and gets in the sanitizers' way.
if(NOT GATEWAYSIM_SANITIZE AND NOT GATEWAYSIM_TSAN)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
