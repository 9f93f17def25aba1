# Vireon.msi from vireon.wxs, for the build and for tests that need a package
# of another version:
#   cmake -DWIXL=... -DMSIBUILD=... -DVERSION=1.0.0 -DPROGRAMS=DIR -DOUTPUT=FILE -P build_msi.cmake
# wixl takes vireon.exe and vireon-status.exe from PROGRAMS, README.md from
# the top of the sources. msibuild then
# writes into the tables what wixl cannot:
# - the condition of the display drivers' keys (Windows 2000, XP and 2003
#   only): wixl has no component conditions;
# - the programs' versions in the File table: wixl does not read their version
#   resources, and Windows Installer would take them for unversioned files
#   and keep a versioned one already on the disk;
# - the condition of the service's start (START=0 installs it stopped);
# - ARPSIZE, the programs' and README's size in KiB, which Add/Remove
#   Programs shows (wixl does not compute it);
# - the vital flag of the service (ErrorControl 0x8000, so that a service
#   that cannot be installed fails the install): wixl drops Vital="yes".
foreach(input WIXL MSIBUILD VERSION PROGRAMS OUTPUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "build_msi.cmake needs -D${input}=...")
  endif()
endforeach()

set(driver_keys_condition "VersionNT >= 500 AND VersionNT < 600")
set(start_condition "START <> \"0\"")
set(error_control_normal_vital 32769)
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" file_version "${VERSION}")
set(file_version "${file_version}.0")
set(installed_bytes 0)
foreach(file ${PROGRAMS}/vireon.exe ${PROGRAMS}/vireon-status.exe ${CMAKE_CURRENT_LIST_DIR}/../README.md)
  file(SIZE ${file} bytes)
  math(EXPR installed_bytes "${installed_bytes} + ${bytes}")
endforeach()
math(EXPR installed_kib "(${installed_bytes} + 1023) / 1024")
# wixl takes sources relative to its working directory only.
file(RELATIVE_PATH docs_dir ${PROGRAMS} ${CMAKE_CURRENT_LIST_DIR}/..)

execute_process(
  COMMAND ${WIXL} -a x86 -D Version=${VERSION} -D Docs=${docs_dir} -o ${OUTPUT} ${CMAKE_CURRENT_LIST_DIR}/vireon.wxs
  WORKING_DIRECTORY ${PROGRAMS}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${MSIBUILD} ${OUTPUT}
          -q "UPDATE Component SET Condition = '${driver_keys_condition}' WHERE Component = 'EnableKTXU' OR Component = 'EnableNerel' OR Component = 'EnableOstrav' OR Component = 'EnablePellin'"
          -q "UPDATE Component SET Condition = '${start_condition}' WHERE Component = 'ServiceStart'"
          -q "INSERT INTO Property (Property, Value) VALUES ('ARPSIZE', '${installed_kib}')"
          -q "UPDATE ServiceInstall SET ErrorControl = ${error_control_normal_vital} WHERE ServiceInstall = 'ServiceInstall'"
          -q "UPDATE File SET Version = '${file_version}', Language = '1033' WHERE File = 'VireonExe' OR File = 'StatusExe'"
  COMMAND_ERROR_IS_FATAL ANY)
