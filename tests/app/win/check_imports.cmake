# Fails unless EXE is a 64-bit Windows executable for the SUBSYSTEM (2 GUI,
# 3 console) that imports only DLLs of the operating system.
#   cmake -DOBJDUMP=... -DEXE=... -DSUBSYSTEM=2 -P check_imports.cmake
cmake_policy(SET CMP0057 NEW)  # IN_LIST
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed (${rc})")
endif()

if(NOT dump MATCHES "file format pei-x86-64")
  message(FATAL_ERROR "${EXE} is not a 64-bit PE image")
endif()
if(NOT dump MATCHES "Subsystem[\t ]+0000000${SUBSYSTEM}")
  message(FATAL_ERROR "${EXE} is not built for Windows subsystem ${SUBSYSTEM}")
endif()

set(system_dlls kernel32.dll user32.dll gdi32.dll comctl32.dll comdlg32.dll setupapi.dll hid.dll
    advapi32.dll cfgmgr32.dll msvcrt.dll bcrypt.dll)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "no imports found in ${EXE}")
endif()
set(foreign "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  message(STATUS "imports ${dll}")
  if(NOT lower IN_LIST system_dlls)
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${EXE} imports DLLs that are not part of Windows: ${foreign}")
endif()
