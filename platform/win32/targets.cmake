# The Windows executables (cross build, cmake/mingw-i686.cmake):
#   vireon.exe         the service on the board maker's display driver
#   vireon-sim.exe     the same service on the simulated board of sim/
#   vireon-status.exe  the status of the agent, a console program
#   Vireon.msi         the installer package of vireon.exe (with wixl, when found)
# The services are GUI-subsystem programs entered at WinMain, with no console.
file(GLOB win32_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/win32/*.cpp)
list(FILTER win32_sources EXCLUDE REGEX "/(vireon_main|agent_entry|status_main|stream_printf)\\.cpp$")
add_library(vireon_win32 STATIC ${win32_sources})
target_link_libraries(vireon_win32 PUBLIC vireon_platform advapi32 user32 gdi32)
# The programs' own printf to a stream (stream_printf.cpp), compiled into each
# program that links vireon_win32 rather than archived: it must replace the
# runtime's, whichever library of the program calls printf first.
target_sources(vireon_win32 INTERFACE ${CMAKE_SOURCE_DIR}/platform/win32/stream_printf.cpp)

# The event source's message table, compiled into each service.
enable_language(RC)
set(events_dir ${CMAKE_BINARY_DIR}/events)
add_custom_command(
  OUTPUT ${events_dir}/vireon_events.rc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${events_dir}
  COMMAND i686-w64-mingw32-windmc -h ${events_dir} -r ${events_dir} ${CMAKE_SOURCE_DIR}/platform/win32/vireon_events.mc
  DEPENDS ${CMAKE_SOURCE_DIR}/platform/win32/vireon_events.mc
  VERBATIM)
set(agent_entry ${CMAKE_SOURCE_DIR}/platform/win32/agent_entry.cpp ${events_dir}/vireon_events.rc)

# A program's version resource (FileVersion, ProductVersion, ProductName,
# FileDescription), from the project's version: what Explorer, Windows
# Installer's file versioning and inventory tools read.
function(vireon_version_resource program description)
  set(version_program ${program})
  set(version_description ${description})
  configure_file(${CMAKE_SOURCE_DIR}/platform/win32/version.rc.in ${CMAKE_BINARY_DIR}/version/${program}.rc @ONLY)
  target_sources(${program} PRIVATE ${CMAKE_BINARY_DIR}/version/${program}.rc)
endfunction()

add_executable(vireon WIN32 ${CMAKE_SOURCE_DIR}/platform/win32/vireon_main.cpp ${agent_entry})
target_link_libraries(vireon PRIVATE vireon_agent vireon_win32)
vireon_version_resource(vireon "Vireon: keeps the video BIOS of the graphics board alive")

add_executable(vireon-sim WIN32 ${CMAKE_SOURCE_DIR}/platform/win32/twin/vireon_sim_main.cpp ${agent_entry})
target_link_libraries(vireon-sim PRIVATE vireon_agent vireon_win32 vireon_sim)
vireon_version_resource(vireon-sim "Vireon on the simulated board (a test tool)")

add_executable(vireon-status ${CMAKE_SOURCE_DIR}/platform/win32/status_main.cpp)
target_link_libraries(vireon-status PRIVATE vireon_status vireon_win32)
vireon_version_resource(vireon-status "Vireon status: the state of the agent")

# Vireon.msi, made by packaging/build_msi.cmake (wixl, then msibuild for
# what wixl cannot write).
find_program(WIXL wixl)
find_program(MSIBUILD msibuild)
if(WIXL AND MSIBUILD)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/Vireon.msi
    COMMAND ${CMAKE_COMMAND} -DWIXL=${WIXL} -DMSIBUILD=${MSIBUILD} -DVERSION=${PROJECT_VERSION}
            -DPROGRAMS=${CMAKE_BINARY_DIR} -DOUTPUT=${CMAKE_BINARY_DIR}/Vireon.msi
            -P ${CMAKE_SOURCE_DIR}/packaging/build_msi.cmake
    DEPENDS vireon vireon-status ${CMAKE_SOURCE_DIR}/packaging/vireon.wxs
            ${CMAKE_SOURCE_DIR}/packaging/build_msi.cmake
    VERBATIM)
  add_custom_target(vireon-msi ALL DEPENDS ${CMAKE_BINARY_DIR}/Vireon.msi)
endif()

# Checks of the Windows facilities themselves, run under Wine by tests/wine/run.sh.
add_executable(platform-check ${CMAKE_SOURCE_DIR}/tests/wine/platform_check.cpp)
target_link_libraries(platform-check PRIVATE vireon_win32)

# The version resource of a program as Windows reads it (version.dll), for
# tests/wine/run.sh.
add_executable(version-check ${CMAKE_SOURCE_DIR}/tests/wine/version_check.cpp)
target_link_libraries(version-check PRIVATE version)
