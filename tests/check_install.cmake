# Installs the build into a scratch prefix and checks that every file landed.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
include(GNUInstallDirs)
foreach(file ${CMAKE_INSTALL_BINDIR}/gatewaysim ${CMAKE_INSTALL_BINDIR}/gatewaypeer
             ${CMAKE_INSTALL_MANDIR}/man1/gatewaysim.1 ${CMAKE_INSTALL_MANDIR}/man1/gatewaypeer.1)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
message(STATUS "installed: gatewaysim, gatewaypeer and their manual pages")
