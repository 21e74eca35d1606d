# Checks the dynamic symbols that libplatform_device.so defines: exactly its two entry points.
# Anything more would be a name a caller could bind to by accident, or a duplicate of a symbol of
# the library that loads it.
#   cmake -DLIBRARY=<path of libplatform_device.so> -DNM=<nm> -P CheckDeviceExports.cmake

cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)

if(NOT LIBRARY OR NOT NM)
    message(FATAL_ERROR "usage: cmake -DLIBRARY=<library> -DNM=<nm> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../support/DynamicSymbols.cmake)
read_dynamic_symbols(symbols ${NM} ${LIBRARY})

set(entry_points GetPlatformIonDevice GetReferenceDeviceControl)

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
