# Signs one Windows executable in place with osslsigncode (Authenticode, SHA-256).
#   cmake -DOSSLSIGNCODE=... -DSIGN_CERT=cert.pem -DSIGN_KEY=key.pem -DFILE=prog.exe -P sign_file.cmake
# make_installer.cmake signs the programs and the installer with it, and makensis
# the uninstaller it writes into the installer.
foreach(var OSSLSIGNCODE SIGN_CERT SIGN_KEY FILE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "sign_file.cmake: ${var} is not set")
  endif()
endforeach()
execute_process(COMMAND "${OSSLSIGNCODE}" sign -certs "${SIGN_CERT}" -key "${SIGN_KEY}" -h sha256
                        -n "Halvorine Tessivar ORV Firmware Updater" -in "${FILE}" -out "${FILE}.signed"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  file(REMOVE "${FILE}.signed")
  message(FATAL_ERROR "sign_file.cmake: osslsigncode could not sign ${FILE} (${rc})")
endif()
file(RENAME "${FILE}.signed" "${FILE}")
