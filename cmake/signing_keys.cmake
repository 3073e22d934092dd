# The build setting UPDATE_SIGNING_KEYS: empty, or Ed25519 public keys as base64 of 32 bytes
# (43 characters and "="), separated by commas, with blanks or tabs allowed around each. The core
# reads it by the same rule (signature.cpp); a value it would refuse stops the configuration.
# As a script: cmake -DUPDATE_SIGNING_KEYS=... -P signing_keys.cmake (fails on a bad value).

function(aktualizace_check_signing_keys value)
  if(value STREQUAL "")
    return()
  endif()
  # A ";" would split the value into a CMake list below.
  if(value MATCHES ";")
    message(FATAL_ERROR "UPDATE_SIGNING_KEYS: keys are separated by commas, not \";\"")
  endif()
  # An empty item (",," or a final ",") stays an empty element, which the pattern refuses.
  string(REPLACE "," ";" keys "${value}")
  set(position 0)
  foreach(key IN LISTS keys)
    math(EXPR position "${position} + 1")
    # The last character before "=" holds 4 bits of the key and 2 unused bits, which are zero.
    if(NOT key MATCHES "^[ \t]*([A-Za-z0-9+/]+[AEIMQUYcgkosw048]=)[ \t]*$")
      message(FATAL_ERROR "UPDATE_SIGNING_KEYS: key ${position} is not base64 of 32 bytes")
    endif()
    string(LENGTH "${CMAKE_MATCH_1}" length)
    if(NOT length EQUAL 44)
      message(FATAL_ERROR "UPDATE_SIGNING_KEYS: key ${position} is not base64 of 32 bytes")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  aktualizace_check_signing_keys("${UPDATE_SIGNING_KEYS}")
endif()
