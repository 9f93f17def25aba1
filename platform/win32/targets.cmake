# The Windows executables (cross build, cmake/mingw-i686.cmake):
#   vireon.exe      the service on the board maker's display driver
#   vireon-sim.exe  the same service on the simulated board of sim/
# Both are GUI-subsystem programs entered at WinMain, with no console.
file(GLOB win32_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/win32/*.cpp)
list(FILTER win32_sources EXCLUDE REGEX "/(vireon_main|agent_entry)\\.cpp$")
add_library(vireon_win32 STATIC ${win32_sources})
target_link_libraries(vireon_win32 PUBLIC vireon_platform advapi32 user32 gdi32)

set(agent_entry ${CMAKE_SOURCE_DIR}/platform/win32/agent_entry.cpp)
add_executable(vireon WIN32 ${CMAKE_SOURCE_DIR}/platform/win32/vireon_main.cpp ${agent_entry})
target_link_libraries(vireon PRIVATE vireon_agent vireon_win32)

add_executable(vireon-sim WIN32 ${CMAKE_SOURCE_DIR}/platform/win32/twin/vireon_sim_main.cpp ${agent_entry})
target_link_libraries(vireon-sim PRIVATE vireon_agent vireon_win32 vireon_sim)

# Checks of the Windows facilities themselves, run under Wine by tests/wine/run.sh.
add_executable(platform-check ${CMAKE_SOURCE_DIR}/tests/wine/platform_check.cpp)
target_link_libraries(platform-check PRIVATE vireon_win32)
