# Checks the dynamic symbols that libplatform_device.so defines: exactly its two entry points.
# Anything more would be a name a caller could bind to by accident, or a duplicate of a symbol of
# the library that loads it.
#   cmake -DLIBRARY=<path of libplatform_device.so> -DNM=<nm> -P CheckDeviceExports.cmake

cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)

if(NOT LIBRARY OR NOT NM)
    message(FATAL_ERROR "usage: cmake -DLIBRARY=<library> -DNM=<nm> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

execute_process(
    COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY} (${result}): ${errors}")
endif()

set(entry_points GetPlatformIonDevice GetReferenceDeviceControl)

# One line per symbol: "<address> <type letter> <name>".
string(REPLACE "\n" ";" lines "${listing}")
set(symbols "")
foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9A-Fa-f]+ [A-Za-z] (.+)$")
        list(APPEND symbols "${CMAKE_MATCH_1}")
    elseif(NOT line STREQUAL "")
        message(FATAL_ERROR "unexpected line from ${NM}: ${line}")
    endif()
endforeach()

set(unexpected "${symbols}")
list(REMOVE_ITEM unexpected ${entry_points})
set(missing "")
foreach(name IN LISTS entry_points)
    if(NOT name IN_LIST symbols)
        list(APPEND missing "${name}")
    endif()
endforeach()

if(unexpected OR missing)
    set(report "")
    if(unexpected)
        list(JOIN unexpected "\n  " text)
        string(APPEND report "exported but not an entry point:\n  ${text}\n")
    endif()
    if(missing)
        list(JOIN missing "\n  " text)
        string(APPEND report "entry point not exported:\n  ${text}\n")
    endif()
    message(FATAL_ERROR "${LIBRARY}\n${report}")
endif()
message(STATUS "exports exactly ${entry_points}")
